// The message table of exception reporting (unit EStrConsts): the default
// text of every message type, and the catalogue that option editors show
// (the labels of the texts under their group headers, the report items that
// can be shown or hidden, the variables that report texts may contain).
// Built when the unit starts, rebuilt for the leak report at the start of the
// end-of-module leak check and freed at its end. The module options copy the
// defaults; reports, dialogs and formatters read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ETypesMessages.h"
#include "UnicodeString.h"

namespace tolvane::errorreport {

// Replaces a text by its translation when set (nil: texts are used as they
// are). The table passes every label and default text through it when it is
// built; the formatting routines and the units of the environment and the
// exception manager pass their own texts through it.
using TTextTranslationProc = std::u16string (*)(std::u16string_view text);
inline constinit std::atomic<TTextTranslationProc> TextTranslationHook{nullptr};
// The text through the translation hook, or unchanged without one.
std::u16string TranslatedText(std::u16string_view text);

// AddMessage's index for a group header.
inline constexpr std::uint8_t kMessageGroupHeader = 255;

// The tables as built (empty before the first build and after a free).
const TCustomizedTexts& DefaultMessageTexts() noexcept;
std::u16string_view DefaultMessageText(TMessageType type) noexcept;
std::span<const EMsgsRec> MessageLabels() noexcept;
std::span<const EShowOptionRec> ShowOptionLabels() noexcept;
std::span<const UnicodeString> VariableDescriptions() noexcept;

// Appends a catalogue entry with the translated label; Index is the ordinal
// of the text, whose default becomes the translated DefaultText, or
// kMessageGroupHeader for a group header (No -1, no text). An index beyond
// the message types is ignored.
void AddMessage(std::u16string_view label, std::u16string_view defaultText, std::uint8_t index);
// Appends a show option; its caption is not translated.
void AddShowOption(std::u16string_view caption, std::u16string_view propName);
void AddVariableDescription(std::u16string_view text);

// Empties the four tables and fills them again from the compiled-in texts:
// the groups with their texts, then the show options, then the variable
// descriptions. May run again (a translation hook set in between applies).
void BuildMessageTable();
// Empties the four tables and gives their memory back.
void FreeMessageTable() noexcept;

}  // namespace tolvane::errorreport
