// SetupAPI for the stand-in: device information sets and device interfaces.
#pragma once
#include "platform/standin/types.h"
#include "platform/standin/setupapi_interfaces.h"
#include "platform/standin/setupapi_properties.h"
