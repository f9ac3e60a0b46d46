#!/usr/bin/env bash
# Every FT_ function of our D2XX API is exported by the given shared library,
# so a program resolves it at run time from whichever library it loads.
set -u
lib=$1
want=(FT_CreateDeviceInfoList FT_GetDeviceInfoList FT_W32_CreateFile FT_W32_CloseHandle
      FT_W32_ReadFile FT_W32_WriteFile FT_W32_GetCommState FT_W32_SetCommState
      FT_W32_GetCommTimeouts FT_W32_SetCommTimeouts FT_W32_SetupComm FT_W32_SetCommMask
      FT_W32_PurgeComm FT_W32_EscapeCommFunction FT_W32_ClearCommError FT_W32_GetLastError
      FT_SetBitMode FT_Purge FT_ReadEE)
exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }')
missing=0
for f in "${want[@]}"; do
  grep -qx "$f" <<<"$exported" || { echo "missing export: $f"; missing=1; }
done
echo "$(basename "$lib"): ${#want[@]} FT_ functions checked"
exit $missing
