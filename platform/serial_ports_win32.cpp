// Windows: the serial ports the system records as present (platform/serial_ports.h).
#include <windows.h>

#include <algorithm>

#include "platform/serial_ports.h"

namespace qx {

namespace {

// The longest text a port name of the registry can usefully have, "COM65535", with room to see
// that a longer one is longer.
constexpr DWORD kNameChars = 16;
// A value name has at most 16383 characters.
constexpr DWORD kValueNameChars = 16384;
// A bound on the values looked at, so a key that keeps changing cannot keep the loop going.
constexpr DWORD kMostValues = 65536;

}  // namespace

bool ListSystemSerialPorts(std::vector<uint16_t>& ports) {
  ports.clear();
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return true;  // no serial port driver has recorded a port
  std::vector<wchar_t> valueName(kValueNameChars);
  for (DWORD index = 0; index < kMostValues; ++index) {
    DWORD nameLength = kValueNameChars;
    DWORD type = REG_NONE;
    wchar_t data[kNameChars + 1] = {};
    DWORD dataBytes = kNameChars * sizeof(wchar_t);
    const LONG status = RegEnumValueW(key, index, valueName.data(), &nameLength, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data), &dataBytes);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA) continue;  // longer than any port name
    if (status != ERROR_SUCCESS) break;
    if (type != REG_SZ) continue;
    // The text up to its terminator, or all of it where the data has none; plain ASCII only.
    std::string name;
    bool ascii = true;
    for (DWORD i = 0; i < dataBytes / sizeof(wchar_t) && data[i] != L'\0'; ++i) {
      if (data[i] > 0x7F) ascii = false;
      name.push_back(static_cast<char>(data[i] & 0x7F));
    }
    if (!ascii) continue;
    if (const uint16_t n = ComNumberOfName(name)) ports.push_back(n);
  }
  RegCloseKey(key);
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return true;
}

}  // namespace qx
