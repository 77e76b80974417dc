// The identifiers of the Windows window's dialog resource (unit1.rc).
#pragma once

#define IDD_TFORM1 100
#define IDC_LABEL1 101
#define IDC_BUTTON1 102
#define IDC_BUTTON2 103
#define IDC_BUTTON3 104

// The program's icon, as every Windows program of the project carries it
// (resources/program_resources.rc.in).
#define IDI_PROGRAM 1
