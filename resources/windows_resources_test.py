#!/usr/bin/python3
"""The resources of the built Windows programs, read back with pefile: the
manifest's settings, the version resource's fields and the icon's sizes.

    windows_resources_test.py VERSION PROGRAM:DESCRIPTION:ORIGINAL_NAME...
"""
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WS2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
WS2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
WINDOWS_7_TO_11 = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}
VERSION = None
PROGRAMS = []  # (path, description, original name)


def resources(pe, kind):
    """(id, bytes) of every resource of the type `kind`."""
    found = []
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id != pefile.RESOURCE_TYPE[kind]:
            continue
        for name in entry.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found.append((name.id, pe.get_data(data.OffsetToData, data.Size)))
    return found


class ProgramResources(unittest.TestCase):
    def each_program(self):
        """Each program, read, with its description and original name; the
        checks of one program run as a subtest of their own."""
        for path, description, original in PROGRAMS:
            with self.subTest(program=path):
                yield pefile.PE(path), description, original

    def test_manifest(self):
        for pe, _, _ in self.each_program():
            manifests = resources(pe, "RT_MANIFEST")
            self.assertEqual([m[0] for m in manifests], [1], "one manifest, the process's (ID 1)")
            root = ET.fromstring(manifests[0][1])
            level = root.find(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
                              f"{ASM_V3}requestedExecutionLevel")
            settings = root.find(f"{ASM_V3}application/{ASM_V3}windowsSettings")
            controls = root.find(f"{ASM_V1}dependency/{ASM_V1}dependentAssembly/{ASM_V1}assemblyIdentity")
            systems = {e.get("Id") for e in root.iter(f"{COMPAT}supportedOS")}
            cases = [
                ("execution level", level.get("level"), "asInvoker"),
                ("DPI awareness", settings.findtext(f"{WS2016}dpiAwareness"), "PerMonitorV2, PerMonitor"),
                ("DPI awareness before Windows 10", settings.findtext(f"{WS2005}dpiAware"), "true/pm"),
                ("long paths", settings.findtext(f"{WS2016}longPathAware"), "true"),
                ("common controls", (controls.get("name"), controls.get("version")),
                 ("Microsoft.Windows.Common-Controls", "6.0.0.0")),
                ("supported systems", systems, WINDOWS_7_TO_11),
            ]
            for what, found, expected in cases:
                with self.subTest(setting=what):
                    self.assertEqual(found, expected)

    def test_version(self):
        numbers = [int(n) for n in VERSION.split(".")] + [0]
        for pe, description, original in self.each_program():
            fixed = pe.VS_FIXEDFILEINFO[0]
            self.assertEqual([fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                              fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF], numbers)
            strings = {}
            for info in pe.FileInfo[0]:
                for table in getattr(info, "StringTable", []):
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
            for key, expected in [("FileDescription", description), ("ProductName", "Velmora updater"),
                                  ("OriginalFilename", original), ("FileVersion", VERSION),
                                  ("ProductVersion", VERSION)]:
                with self.subTest(field=key):
                    self.assertEqual(strings.get(key), expected)

    def test_icon(self):
        for pe, _, _ in self.each_program():
            groups = resources(pe, "RT_GROUP_ICON")
            self.assertEqual(len(groups), 1)
            data = groups[0][1]
            count = int.from_bytes(data[4:6], "little")
            sizes = sorted(data[6 + 14 * k] for k in range(count))  # GRPICONDIRENTRY's width
            self.assertEqual(sizes, [16, 32, 48])
            self.assertEqual(len(resources(pe, "RT_ICON")), count)


if __name__ == "__main__":
    VERSION = sys.argv[1]
    PROGRAMS = [tuple(arg.rsplit(":", 2)) for arg in sys.argv[2:]]
    unittest.main(argv=sys.argv[:1], verbosity=2)
