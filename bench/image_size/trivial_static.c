/* What the C runtime alone costs: a program that opens a file and prints,
   built with the applier image's toolchain and options. */
#include <stdio.h>

int main(int argc, char** argv) {
  FILE* file = fopen(argc > 1 ? argv[1] : argv[0], "rb");
  printf("%s: %s\n", argv[0], file != NULL ? "opened" : "not opened");
  if (file != NULL) fclose(file);
  return 0;
}
