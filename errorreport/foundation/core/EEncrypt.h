// The facility's block cipher: a TEA-family cipher on 8-byte blocks with a
// 128-bit key made from a password, in cipher-block chaining over buffers of
// any length (no padding: the output has the input's length). The debug-
// information reader deciphers password-protected debug data with it. It
// keeps the data format readable; it is no protection for secrets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::errorreport {

// Makes the key in force from the MD5 digest of the password's UTF-8 bytes
// (four big-endian words); the empty password is a password with its own
// key. A password whose key is already in force changes nothing.
void SetEncryptionPassword(std::u16string_view password);

// Enciphers / deciphers Size bytes of Source into Dest with the key in force
// when the call begins. Source and Dest may be the same memory; Dest holds
// Size bytes. Calls may run on several threads at once, also while the
// password changes: each call works with one whole key.
void EncryptBuffer(const void* source, void* dest, std::uint32_t size) noexcept;
void DecryptBuffer(const void* source, void* dest, std::uint32_t size) noexcept;

// The byte that fills the first chaining block of every buffer. Data written
// and read by this system depends on it: it never changes.
inline constexpr std::uint8_t kChainingFillByte = 0xA5;

// Setting "start-up password": the password whose key is in force from the
// unit's start on. Empty by default. The option store sets it before the
// unit starts; later changes of the key go through SetEncryptionPassword.
void SetStartupEncryptionPassword(std::u16string_view password);
std::u16string StartupEncryptionPassword();

// Unit EEncrypt: the start step puts the start-up password's key in force;
// the stop step releases the setting's text.
void EEncryptStart();
void EEncryptStop();

}  // namespace tolvane::errorreport
