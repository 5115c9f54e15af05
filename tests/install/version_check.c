/* Reads the version resource of a DLL with GetFileVersionInfoA, as Explorer does, and compares
 * the file and product version and the names with what the build says.
 * usage: version_check DLL MAJOR.MINOR.PATCH */
#include <windows.h>

#include <stdio.h>
#include <string.h>

/* Mismatches are counted instead of ending the run, so one run can list several wrong fields. */
static int failures;

/* Looks in one fixed language and code page block; a string stored under a different block is
   reported as "(none)". The value points into info and must not be freed. */
static void CheckString(void *info, const char *key, const char *expected) {
    char query[128];
    char *value = NULL;
    UINT length = 0;
    snprintf(query, sizeof query, "\\StringFileInfo\\040904b0\\%s", key);
    if (!VerQueryValueA(info, query, (void **)&value, &length) || value == NULL ||
        strcmp(value, expected) != 0) {
        fprintf(stderr, "FAILED: %s is \"%s\", expected \"%s\"\n", key, value ? value : "(none)",
                expected);
        ++failures;
    }
}

int main(int argc, char **argv) {
    unsigned major, minor, patch;
    DWORD handle = 0, size;
    /* A resource larger than this buffer is refused before anything is read into it. */
    static char info[16384];
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT length = 0;
    /* The argument count is tested first, so argv[2] is not read when it is absent. Wrong usage
       exits with 2, apart from the 1 used for a failed check. */
    if (argc != 3 || sscanf(argv[2], "%u.%u.%u", &major, &minor, &patch) != 3) {
        fprintf(stderr, "usage: version_check DLL MAJOR.MINOR.PATCH\n");
        return 2;
    }
    size = GetFileVersionInfoSizeA(argv[1], &handle);
    if (size == 0 || size > sizeof info || !GetFileVersionInfoA(argv[1], 0, size, info)) {
        fprintf(stderr, "FAILED: %s has no version resource (error %lu)\n", argv[1],
                (unsigned long)GetLastError());
        return 1;
    }
    /* The path "\\" selects the root block, and fixed then points into info. */
    if (!VerQueryValueA(info, "\\", (void **)&fixed, &length) || fixed == NULL) {
        fprintf(stderr, "FAILED: no fixed version information\n");
        return 1;
    }
    /* MAKELONG takes the low word first, so version 1.2.3 is expected as 0x00010002 and
       0x00030000, with a fourth part of 0. */
    if (fixed->dwFileVersionMS != (DWORD)MAKELONG(minor, major) ||
        fixed->dwFileVersionLS != (DWORD)MAKELONG(0, patch) ||
        fixed->dwProductVersionMS != fixed->dwFileVersionMS ||
        fixed->dwProductVersionLS != fixed->dwFileVersionLS) {
        fprintf(stderr, "FAILED: file version %lu.%lu.%lu.%lu, product version %lu.%lu.%lu.%lu\n",
                (unsigned long)HIWORD(fixed->dwFileVersionMS),
                (unsigned long)LOWORD(fixed->dwFileVersionMS),
                (unsigned long)HIWORD(fixed->dwFileVersionLS),
                (unsigned long)LOWORD(fixed->dwFileVersionLS),
                (unsigned long)HIWORD(fixed->dwProductVersionMS),
                (unsigned long)LOWORD(fixed->dwProductVersionMS),
                (unsigned long)HIWORD(fixed->dwProductVersionLS),
                (unsigned long)LOWORD(fixed->dwProductVersionLS));
        ++failures;
    }
    CheckString(info, "ProductName", "KORVAL");
    CheckString(info, "FileDescription", "KORVAL network support library");
    CheckString(info, "FileVersion", argv[2]);
    CheckString(info, "ProductVersion", argv[2]);
    CheckString(info, "OriginalFilename", "KORVAL.DLL");
    if (failures == 0)
        printf("%s: version %s, product KORVAL\n", argv[1], argv[2]);
    return failures == 0 ? 0 : 1;
}
