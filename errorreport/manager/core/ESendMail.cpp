/*
 * Builds the mail text from the report and the option message, and asks the system for an owner
 * window.
 */
#include "ESendMail.h"

namespace tolvane::errorreport {

std::u16string TELMailSender::GetMessage() {
    std::u16string text = TELUniversalSender::GetMessage();
    // Must precede the prepending below, which would hide the prefix.
    if (!GetAppendLog() && text.starts_with(u"EmberLog ")) text.clear();
    const std::u16string message = Options().GetString(u"EMailMessage");
    if (!message.empty()) text = message + u"\r\n" + text;
    return text;
}

std::uintptr_t TELMailSender::GetOwnerWindow() { return SenderSystem().OwnerWindow(Options().GetParentWnd()); }

}  // namespace tolvane::errorreport
