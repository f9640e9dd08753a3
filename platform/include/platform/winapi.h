// The one header through which the project's system code reaches Windows.
//
// On Windows it is the toolchain's own SDK. Elsewhere it is the stand-in in
// standin/: the same names, signatures, struct layouts and result codes,
// backed by the simulated machine (see sim/machine.h).
#pragma once

#ifdef _WIN32
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <winsock2.h>
#  include <windows.h>
#  include <mmsystem.h>
#  include <objbase.h>
#  include <olectl.h>
#  include <shellapi.h>
#  include <shlwapi.h>
#  include <dbt.h>
#  include <setupapi.h>
#  include <mmdeviceapi.h>
#  include <endpointvolume.h>
#  include <functiondiscoverykeys_devpkey.h>
#  include <ks.h>
#  include <ksmedia.h>
#  include <avrt.h>
#  include <intrin.h>
#else
#  include "platform/standin/types.h"
#  include "platform/standin/kernel.h"
#  include "platform/standin/registry.h"
#  include "platform/standin/com.h"
#  include "platform/standin/winmm.h"
#  include "platform/standin/coreaudio.h"
#  include "platform/standin/setupapi.h"
#  include "platform/standin/ks.h"
#  include "platform/standin/gdi.h"
#  include "platform/standin/resources.h"
#  include "platform/standin/user.h"
#  include "platform/standin/shell.h"
#  include "platform/standin/cpu.h"
#endif

// Wide string literals: wchar_t on Windows, UTF-16 char16_t in the stand-in.
#ifdef _WIN32
#  define WSTR(s) L##s
#else
#  define WSTR(s) u##s
#endif
