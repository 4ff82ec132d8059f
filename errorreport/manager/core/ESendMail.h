// The common base of the mail senders (unit ESendMail): reads the mail
// options (addresses, sender, login, server, subject, message) from the
// sender's options copy and decides whether the report text goes into the
// mail body. The one mail sender of this system is TELMailShellSender.
#pragma once

#include "ESend.h"

namespace tolvane::errorreport {

class TELMailSender : public TELUniversalSender {
    TOLVANE_CLASS(TELMailSender, TELUniversalSender)

public:
    // The report text, dropped when AppendLog is off and it is a whole
    // report ("EmberLog " first); option EMailMessage and CR LF in front
    // when that option is set.
    std::u16string GetMessage() override;
    virtual std::u16string GetAddresses() { return Options().GetString(u"EMailAddresses"); }
    virtual std::u16string GetFrom() { return Options().GetString(u"SMTPFrom"); }
    virtual std::u16string GetLogin() { return Options().GetString(u"SMTPUserID"); }
    // Secret: for the transport only, never logged.
    virtual std::u16string GetPassword() { return Options().GetString(u"SMTPPassword"); }
    virtual std::int32_t GetPort() { return Options().GetInt(u"SMTPPort"); }
    virtual std::u16string GetServer() { return Options().GetString(u"SMTPHost"); }
    virtual std::u16string GetSubject() { return Options().GetString(u"EMailSubject"); }
    virtual bool GetAppendLog() { return Options().GetBool(u"AppendLogs"); }
    virtual std::uintptr_t GetOwnerWindow();
};

}  // namespace tolvane::errorreport
