// The records that the development-environment link sends (unit ESysInfo,
// platform-free part): the wide record of 2,096 bytes and the 8-bit record
// of 376 bytes that the environment's extension reads from its mailslot,
// and the rules of what is worth sending. The Win32 side
// (win/ESysInfoIDE.cpp) finds the environment and writes them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::errorreport {

inline constexpr std::size_t kIDEWideRecordSize = 2096;
inline constexpr std::size_t kIDEAnsiRecordSize = 376;
using TIDEWideRecord = std::array<std::uint8_t, kIDEWideRecordSize>;
using TIDEAnsiRecord = std::array<std::uint8_t, kIDEAnsiRecordSize>;

// The shared memory that names the environment's process, and the two
// mailslot names of an environment process.
inline constexpr std::u16string_view kIDEMappingName = u"0503CC5BD9B147518FBAD9FD9E8E8A4E";
inline constexpr std::u16string_view kIDEWindowClass = u"TAppBuilder";
std::u16string IDEWideMailslotName(std::uint32_t processId);
std::u16string IDEAnsiMailslotName(std::uint32_t processId);

// The decimal value of the trimmed text; -1 when it is not a number.
std::int32_t IDENumber(std::u16string_view text);
// A unit, and a line or a procedure: worth sending.
bool IsWorthSendingToIDE(std::u16string_view unit, std::int32_t line, std::u16string_view procedure);

// Text fields keep a terminating zero: at most 259 UTF-16 characters, at
// most 89 bytes.
TIDEWideRecord BuildIDEWideRecord(std::u16string_view unit, std::u16string_view className,
                                  std::u16string_view procedure, std::int32_t line, std::int32_t lineOffset,
                                  double compilationDate);
// The 8-bit texts in the system code page.
TIDEAnsiRecord BuildIDEAnsiRecord(std::string_view unit, std::string_view className, std::string_view procedure,
                                  std::int32_t line, std::int32_t lineOffset, double compilationDate);

}  // namespace tolvane::errorreport
