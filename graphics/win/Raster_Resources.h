// Loading a bitmap from a module's bitmap resources.
#pragma once

#include <windows.h>

#include <string>

#include "Raster.h"

namespace tolvane::raster {

TOLVANE_EXCEPTION(EResNotFound, Exception);

// A framework bitmap loads the resource and the bitmap takes it; the change
// is reported also when loading fails.
void LoadFromResourceID(TCustomBitmap32& bitmap, HINSTANCE instance, std::int32_t resID);
void LoadFromResourceName(TCustomBitmap32& bitmap, HINSTANCE instance, const std::wstring& resName);

}  // namespace tolvane::raster
