// Shell32/kernel32 command line for the stand-in: GetCommandLineW and
// CommandLineToArgvW with Windows' splitting rules. The command line is built
// from the process's argv (Windows quoting) unless sim::setCommandLine sets
// one (sim/process.h).
#pragma once
#include "platform/standin/types.h"

LPWSTR WINAPI GetCommandLineW(void);
// The returned array and its strings are one LocalAlloc block: free it with
// LocalFree. Null on failure.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);
