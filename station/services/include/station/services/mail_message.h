// One mail as the station builds it (event reports, address reports) and the SMTP client
// sends it: addresses, subject, body parts, file attachments and the header list that the
// composer completes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantry::station::services {

enum class TransferEncoding : int { Automatic = 0, SevenBit = 1, EightBit = 2, QuotedPrintable = 3, Base64 = 4 };
enum class MultipartKind : int { Automatic = 0, Mixed = 1, Alternative = 2, Related = 3 };

struct MailAddress {
    std::string displayName; // may be empty
    std::string mailbox;
};

struct MailBodyPart {
    std::string contentType = "text/plain";
    std::string charset;
    std::string contentId;
    TransferEncoding encoding = TransferEncoding::Automatic;
    std::string content;
};

struct MailAttachment {
    std::string contentType; // empty: from the file name's extension
    std::string charset;
    std::string contentId;
    TransferEncoding encoding = TransferEncoding::Automatic;
    std::string filePath;
    std::string displayName; // empty: the file's own name
    bool inlineDisposition = false;
};

// "big5" for Chinese (Taiwan), "shift_jis" for Japanese, else "iso-8859-1"; a locale whose
// text is UTF-8 gives "utf-8", since that is what the station's texts then are.
std::string defaultCharsetFor(const std::string& localeName);
// The default charset of this process's locale (LC_ALL, LC_CTYPE, LANG).
std::string defaultCharset();
// The charset label for a text as it is: "utf-8" for UTF-8 text beyond ASCII (the station's
// own texts are UTF-8 whatever the locale, also when a service runs without one); else the
// default charset.
std::string charsetForText(std::string_view text);
// True when every byte sequence is well-formed UTF-8 (no overlong forms, no surrogates).
bool isUtf8(std::string_view text);

// Zone offset as signed hhmm from seconds east of UTC: UTC+08:00 gives 800, UTC-05:00 -500.
int zoneOffsetHhmm(long secondsEastOfUtc);

class MailMessage {
public:
    // Takes the creation time (local time and zone) from the clock now.
    MailMessage();
    // Takes them from the given moment, in the process's time zone.
    explicit MailMessage(std::time_t creationTime);

    void setSender(MailAddress sender) { sender_ = std::move(sender); }
    void setPrimaryRecipient(std::string mailbox) { primaryRecipient_ = std::move(mailbox); }
    void setSubject(std::string subject) { subject_ = std::move(subject); }
    void setMessageId(std::string id) { messageId_ = std::move(id); }
    void setMultipartKind(MultipartKind kind) { multipartKind_ = kind; }
    void addTo(MailAddress address) { to_.push_back(std::move(address)); }
    void addCc(MailAddress address) { cc_.push_back(std::move(address)); }
    void addBcc(MailAddress address) { bcc_.push_back(std::move(address)); }
    // An empty charset takes the label of what the content is (charsetForText).
    void addBodyPart(std::string content, std::string contentType = "text/plain", std::string charset = {},
                     TransferEncoding encoding = TransferEncoding::Automatic);
    void addAttachment(std::string filePath, std::string displayName = {}, bool inlineDisposition = false,
                       std::string contentType = {}, std::string charset = {},
                       TransferEncoding encoding = TransferEncoding::Automatic);
    // For tests and for callers that must fix the moment: local time fields and hhmm offset.
    void setCreationTime(const std::tm& localTime, int zoneOffset);

    const MailAddress& sender() const { return sender_; }
    const std::string& primaryRecipient() const { return primaryRecipient_; }
    const std::string& subject() const { return subject_; }
    const std::string& messageId() const { return messageId_; }
    MultipartKind multipartKind() const { return multipartKind_; }
    const std::vector<MailAddress>& to() const { return to_; }
    const std::vector<MailAddress>& cc() const { return cc_; }
    const std::vector<MailAddress>& bcc() const { return bcc_; }
    std::vector<MailBodyPart>& bodyParts() { return bodyParts_; }
    const std::vector<MailBodyPart>& bodyParts() const { return bodyParts_; }
    std::vector<MailAttachment>& attachments() { return attachments_; }
    const std::vector<MailAttachment>& attachments() const { return attachments_; }
    const std::tm& creationTime() const { return creationTime_; }
    int zoneOffset() const { return zoneOffset_; }

    // The header list, in the order pairs were added; names compare exactly.
    std::vector<std::pair<std::string, std::string>>& headers() { return headers_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    // Removes every pair of that name and appends the new one.
    void setHeader(const std::string& name, std::string value);
    // Appends the pair only when no pair of that name exists.
    void addHeaderIfAbsent(const std::string& name, std::string value);
    void removeHeader(const std::string& name);

private:
    MailAddress sender_;
    std::string primaryRecipient_;
    std::string subject_;
    std::string messageId_;
    MultipartKind multipartKind_ = MultipartKind::Automatic;
    std::vector<MailAddress> to_, cc_, bcc_;
    std::vector<MailBodyPart> bodyParts_;
    std::vector<MailAttachment> attachments_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::tm creationTime_ {};
    int zoneOffset_ = 0;
};

} // namespace vantry::station::services
