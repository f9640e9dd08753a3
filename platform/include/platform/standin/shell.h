// Shell32 for the stand-in: CommandLineToArgvW with Windows' splitting rules
// (GetCommandLineW is in kernel.h).
#pragma once
#include "platform/standin/types.h"

// The returned array and its strings are one LocalAlloc block: free it with
// LocalFree. Null on failure.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);
