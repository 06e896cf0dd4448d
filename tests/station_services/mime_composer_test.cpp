// The mail text byte for byte: header order and completion, MIME structure, the transfer
// encodings and SMTP transparency.
#include "station/services/mime_composer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vantry::station::services {
namespace {

namespace fs = std::filesystem;

// composeMail is given this tick, and the expected boundaries embed it as eight uppercase hex
// digits after a counter: 000 for the first multipart section and 001 for a nested one.
constexpr uint32_t kTick = 0x1A2B3C4D;
const std::string kOuter = "Vantry_000_1A2B3C4D";
const std::string kInner = "Vantry_001_1A2B3C4D";

// 100 zero bytes: base64 of 132 'A' and "AA==", wrapped after 76 characters.
const std::string kZeroPictureBase64 = std::string(76, 'A') + "\r\n" + std::string(58, 'A') + "==";

// Each test gets a folder named after the process id and a small mime.types table. It also gets a
// message with a fixed sender, recipient, subject and creation time, so the composed text can be
// compared with kHeaders byte for byte.
class MailFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / ("vantry-mime-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        // The table maps both jpeg and jpg to image/jpeg and has a leading comment line. It has no
        // entry for .xyz, which the unknown-extension test relies on.
        std::ofstream(folder_ / "mime.types") << "# test table\nimage/jpeg\tjpeg jpg\ntext/plain txt\n";
        // The table file is written before ContentTypes is built from its path.
        types_ = std::make_unique<ContentTypes>((folder_ / "mime.types").string());
    }
    // remove_all also deletes the pictures, so the next test starts from an empty folder.
    void TearDown() override { fs::remove_all(folder_); }

    // Each picture is 100 zero bytes, exactly what kZeroPictureBase64 encodes. The full path is
    // returned because addAttachment takes a path.
    std::string picture(const std::string& name)
    {
        const fs::path path = folder_ / name;
        std::ofstream(path, std::ios::binary) << std::string(100, '\0');
        return path.string();
    }

    // std::tm counts years from 1900 and months from zero. The 800 passed with the time is the
    // zone as signed hhmm and shows as "+0800" in the Date line of kHeaders, where the hour 7 is
    // printed without a leading zero.
    MailMessage message()
    {
        MailMessage mail;
        std::tm when {};
        when.tm_year = 108;
        when.tm_mon = 11;
        when.tm_mday = 9;
        when.tm_wday = 2;
        when.tm_hour = 7;
        when.tm_min = 5;
        when.tm_sec = 9;
        mail.setCreationTime(when, 800);
        mail.setSender({ "Station", "station@example.com" });
        mail.setPrimaryRecipient("owner@example.com");
        // An empty display name gives only the angle-bracketed address, with no quoted name, as in
        // the To line of kHeaders.
        mail.addTo({ "", "owner@example.com" });
        mail.setSubject("Motion on Camera 1");
        return mail;
    }

    // The fixed tick and the fixture's table make the boundaries and content types predictable.
    std::string compose(MailMessage& mail) { return composeMail(mail, kTick, *types_); }

    fs::path folder_;
    std::unique_ptr<ContentTypes> types_;
};

// The composer writes these headers in this fixed order. An empty Cc line is still written when
// there is a To, and MIME-Version is followed directly by the Content-Type of the body or of the
// multipart section.
const std::string kHeaders = "From: \"Station\" <station@example.com>\r\n"
                             "To: <owner@example.com>\r\nCc:\r\n"
                             "Subject: Motion on Camera 1\r\n"
                             "Date: Tue, 9 Dec 2008 7:05:09 +0800\r\n"
                             "Importance: Normal\r\n"
                             "X-Mailer: Ravovi RUVI Zuvaza\r\n"
                             "X-MSMail-Priority: Normal\r\n"
                             "X-Priority: 3 (Normal)\r\n"
                             "MIME-Version: 1.0\r\n";

// The charset sits on a folded continuation line (CRLF then tab), and the header block ends with
// the blank line before the content.
std::string textPartHeader(const std::string& type, const std::string& encoding)
{
    return "Content-Type: " + type + ";\r\n\tcharset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n";
}

// Each attachment section opens with CRLF and the outer boundary. Its type comes from the
// extension, its name is repeated as filename, and with no inline flag the disposition is
// attachment.
std::string pictureSection(const std::string& name)
{
    return "\r\n--" + kOuter + "\r\nContent-Type: image/jpeg;\r\n\tname=\"" + name
        + "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n\tfilename=\"" + name + "\"\r\n\r\n"
        + kZeroPictureBase64;
}

// With one body part and no attachment there is no multipart wrapper or preamble: the part's own
// header lines end the header block, and short ASCII text is sent as 7bit.
TEST_F(MailFixture, OneTextPartEndsTheHeaderBlockWithoutBoundary)
{
    MailMessage mail = message();
    mail.addBodyPart("Motion detected.\r\n", "text/plain", "iso-8859-1");
    EXPECT_EQ(compose(mail), kHeaders + textPartHeader("text/plain", "7bit") + "Motion detected.\r\n");
}

// The path that does not exist produces no section at all. The two real pictures follow the text
// in the order they were added, and the closing boundary carries two trailing hyphens.
TEST_F(MailFixture, OnePartAndTwoPicturesAreMixedAndAMissingFileIsLeftOut)
{
    MailMessage mail = message();
    mail.addBodyPart("Motion detected.", "text/plain", "iso-8859-1");
    mail.addAttachment(picture("C1-20081209-070509.jpg"));
    mail.addAttachment((folder_ / "gone.jpg").string());
    mail.addAttachment(picture("C1-20081209-070510.jpg"));
    const std::string expected = kHeaders + "Content-Type: multipart/mixed;\r\n\tboundary=\"" + kOuter + "\"\r\n"
        + "\r\nThis is a multipart message in MIME format\r\n" + "\r\n--" + kOuter + "\r\n" + textPartHeader("text/plain", "7bit")
        + "Motion detected." + pictureSection("C1-20081209-070509.jpg") + pictureSection("C1-20081209-070510.jpg") + "\r\n--"
        + kOuter + "--\r\n";
    EXPECT_EQ(compose(mail), expected);
    // multipartKind is checked after composing and reports the top-level kind that was written.
    EXPECT_EQ(mail.multipartKind(), MultipartKind::Mixed);
}

// Two text parts plus an attachment nest a multipart/alternative section under kInner. That
// section is closed with "--" before the attachment continues under kOuter.
TEST_F(MailFixture, TwoPartsAndAnAttachmentNestAnAlternativeSection)
{
    MailMessage mail = message();
    mail.addBodyPart("plain", "text/plain", "iso-8859-1");
    mail.addBodyPart("<b>html</b>", "text/html", "iso-8859-1");
    // The second argument replaces the file's own name in both name and filename, and true turns
    // the disposition into inline.
    mail.addAttachment(picture("a.jpg"), "shot.jpg", true);
    const std::string expected = kHeaders + "Content-Type: multipart/mixed;\r\n\tboundary=\"" + kOuter + "\"\r\n"
        + "\r\nThis is a multipart message in MIME format\r\n" + "\r\n--" + kOuter
        + "\r\nContent-Type: multipart/alternative;\r\n\tboundary=\"" + kInner + "\"\r\n" + "\r\n--" + kInner + "\r\n"
        + textPartHeader("text/plain", "7bit") + "plain" + "\r\n--" + kInner + "\r\n" + textPartHeader("text/html", "7bit")
        + "<b>html</b>" + "\r\n--" + kInner + "--\r\n" + "\r\n--" + kOuter
        + "\r\nContent-Type: image/jpeg;\r\n\tname=\"shot.jpg\"\r\n"
        + "Content-Transfer-Encoding: base64\r\nContent-Disposition: inline;\r\n\tfilename=\"shot.jpg\"\r\n\r\n"
        + kZeroPictureBase64 + "\r\n--" + kOuter + "--\r\n";
    EXPECT_EQ(compose(mail), expected);
}

// Without an attachment the alternative section is the top level itself, so it takes the first
// boundary and the second one never appears.
TEST_F(MailFixture, TwoPartsWithoutAttachmentAreAlternative)
{
    MailMessage mail = message();
    mail.addBodyPart("a", "text/plain", "iso-8859-1");
    mail.addBodyPart("b", "text/plain", "iso-8859-1");
    const std::string text = compose(mail);
    EXPECT_NE(text.find("Content-Type: multipart/alternative;\r\n\tboundary=\"" + kOuter + "\"\r\n"), std::string::npos);
    EXPECT_EQ(text.find(kInner), std::string::npos);
}

// clip.xyz has no entry in the fixture table and falls back to application/octet-stream. An
// explicit type in the fourth argument wins even over the table's jpg entry.
TEST_F(MailFixture, UnknownExtensionsAndOwnTypesOfAttachments)
{
    MailMessage mail = message();
    mail.addAttachment(picture("clip.xyz"));
    mail.addAttachment(picture("notes.jpg"), {}, false, "application/x-own");
    const std::string text = compose(mail);
    EXPECT_NE(text.find("Content-Type: application/octet-stream;\r\n\tname=\"clip.xyz\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("Content-Type: application/x-own;\r\n\tname=\"notes.jpg\"\r\n"), std::string::npos);
}

// Further addresses follow a comma, then CRLF and a tab. A display name is quoted. A Cc line with
// entries has no blank after its colon, while the To line always has one.
TEST_F(MailFixture, ToAndCcLines)
{
    struct Case {
        std::vector<MailAddress> to, cc;
        std::string line;
    };
    const std::vector<Case> cases = {
        { { { "", "a" }, { "", "b" } }, {}, "To: <a>,\r\n\t<b>\r\nCc:\r\n" },
        { { { "Ann", "a" } }, { { "Bob", "b" }, { "", "c" } }, "To: \"Ann\" <a>\r\nCc:\"Bob\" <b>,\r\n\t<c>\r\n" },
        // Without To there is no Cc line either.
        { {}, { { "", "c" } }, "To: \r\n" },
    };
    for (const Case& c : cases) {
        MailMessage mail;
        mail.setSender({ "", "s" });
        for (const auto& a : c.to)
            mail.addTo(a);
        for (const auto& a : c.cc)
            mail.addCc(a);
        const std::string text = compose(mail);
        // Only as many characters as the expected text are compared, starting at the first "To:".
        EXPECT_EQ(text.substr(text.find("To:"), c.line.size()), c.line);
        // With an empty sender name the From line holds only the bracketed address and is the very
        // first header.
        EXPECT_EQ(text.find("From: <s>\r\n"), 0u);
    }
}

// Line breaks inside a subject or display name are turned into blanks, so the value stays on its
// own header line. "\r\n" becomes two blanks, as the Subject check shows.
TEST_F(MailFixture, HeaderValuesCannotStartHeadersOfTheirOwn)
{
    MailMessage mail = message();
    mail.setSubject("Alarm\r\nBcc: intruder@example.com");
    mail.setSender({ "Cam\r\nX-Evil: 1", "s@example.com" });
    const std::string text = compose(mail);
    EXPECT_NE(text.find("Subject: Alarm  Bcc: intruder@example.com\r\n"), std::string::npos);
    // No CRLF may stand directly before the embedded header names anywhere in the text.
    EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos);
    EXPECT_EQ(text.find("\r\nX-Evil"), std::string::npos);
}

// The caller's X-Priority comes after MIME-Version and replaces the composer's own "3 (Normal)".
// Composing a second time must write every composer header exactly once again, not append a second
// copy.
TEST_F(MailFixture, ComposingAgainKeepsAddedHeadersAndReplacesTheRest)
{
    MailMessage mail = message();
    mail.headers().emplace_back("X-Priority", "1 (Highest)");
    mail.setMessageId("42@station");
    mail.addBodyPart("x", "text/plain", "iso-8859-1");
    const std::string first = compose(mail);
    EXPECT_NE(first.find("Message-ID: <42@station>\r\nMIME-Version: 1.0\r\nX-Priority: 1 (Highest)\r\n"), std::string::npos);
    const std::string second = compose(mail);
    // "\nTo:" includes the newline so that only a To header at a line start counts.
    for (const char* name : { "From:", "\nTo:", "Subject:", "Date:", "Importance:", "X-Mailer:", "X-MSMail-Priority:",
                              "X-Priority:", "Message-ID:", "MIME-Version:", "Content-Type:" }) {
        const size_t at = second.find(name);
        ASSERT_NE(at, std::string::npos) << name;
        // Each name must be found once and not again after that place, so it occurs exactly once.
        EXPECT_EQ(second.find(name, at + 1), std::string::npos) << name;
    }
    EXPECT_NE(second.find("X-Priority: 1 (Highest)\r\n"), std::string::npos);
}

TEST(MailDate, ZoneOffsets)
{
    struct Case {
        long secondsEast;
        int hhmm;
        const char* suffix;
    };
    for (const Case& c : { Case { -12600, -330, "-0330" }, Case { 32400, 900, "+0900" }, Case { 0, 0, "-0000" },
                           Case { 19800, 530, "+0530" }, Case { -18000, -500, "-0500" } }) {
        EXPECT_EQ(zoneOffsetHhmm(c.secondsEast), c.hhmm) << c.secondsEast;
        std::tm when {};
        when.tm_year = 108;
        when.tm_mon = 11;
        when.tm_mday = 9;
        when.tm_wday = 2;
        when.tm_hour = 17;
        EXPECT_EQ(mailDateText(when, c.hhmm), std::string("Tue, 9 Dec 2008 17:00:00 ") + c.suffix);
    }
}

// TZ names a zone 3 h 30 min west of UTC. MailMessage built from a time_t converts to local time,
// so 23:05:09 UTC becomes 19:35:09 with the offset -330.
TEST(MailDate, TakenFromTheProcessTimeZone)
{
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "NST3:30", 1);
    ::tzset();
    MailMessage mail(1228777509); // 2008-12-08 23:05:09 UTC
    EXPECT_EQ(mail.zoneOffset(), -330);
    EXPECT_EQ(mailDateText(mail.creationTime(), mail.zoneOffset()), "Mon, 8 Dec 2008 19:35:09 -0330");
    // EXPECT failures do not end the test, so the previous TZ is always put back. tzset is called
    // again so later tests see it.
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// Lines are cut at 76 characters. A run with no break point is cut hard (100 w gives 76 and 24). A
// blank or a hyphen before the limit is kept at the line's end (eighty breaks after the blank;
// "a-b..." after the hyphen, then its 81-character rest is cut hard at 76). A lone CR becomes
// CRLF, and exactly 152 characters give two full lines with no trailing break.
TEST(TransferEncoding, Wrapping)
{
    const std::string eighty = std::string(60, 'x') + " " + std::string(19, 'y');
    struct Case {
        std::string in, out;
    };
    for (const Case& c : {
             Case { std::string(100, 'w'), std::string(76, 'w') + "\r\n" + std::string(24, 'w') },
             Case { eighty, std::string(60, 'x') + " \r\n" + std::string(19, 'y') },
             Case { "a-b" + std::string(80, 'c'), "a-\r\nb" + std::string(75, 'c') + "\r\n" + std::string(5, 'c') },
             Case { "short\rline\r\n", "short\r\nline\r\n" },
             Case { std::string(152, 'z'), std::string(76, 'z') + "\r\n" + std::string(76, 'z') },
         })
        EXPECT_EQ(wrapLines(c.in), c.out) << c.in;
    // The 8bit encoding uses the same wrapping.
    EXPECT_EQ(encodeContent(std::string(100, 'w'), TransferEncoding::EightBit).text,
              std::string(76, 'w') + "\r\n" + std::string(24, 'w'));
}

// '=' becomes =3D, a blank or tab before a line end or the text end becomes =20 or =09, and high
// bytes become two uppercase hex digits. A soft break "=" plus CRLF follows at most 75 characters,
// so no line exceeds 76.
TEST(TransferEncoding, QuotedPrintable)
{
    const std::string a200(200, 'a');
    struct Case {
        std::string in, out;
    };
    for (const Case& c : {
             Case { "a=b", "a=3Db" },
             Case { "end \r\nnext\t", "end=20\r\nnext=09" },
             Case { "caf\xe9", "caf=E9" },
             Case { a200, std::string(75, 'a') + "=\r\n" + std::string(75, 'a') + "=\r\n" + std::string(50, 'a') },
             // An escape is never split by a soft break.
             Case { std::string(74, 'a') + "=" + std::string(10, 'b'), std::string(74, 'a') + "=\r\n=3D" + std::string(10, 'b') },
             Case { std::string(73, 'a') + "=" + std::string(10, 'b'), std::string(73, 'a') + "=\r\n=3D" + std::string(10, 'b') },
             // The escaped blank makes the line long enough to be cut again.
             Case { std::string(75, 'a') + " ", std::string(75, 'a') + "=\r\n=20" },
         })
        EXPECT_EQ(quotedPrintable(c.in), c.out) << c.in;
    // 0xFF bytes each become a three-character escape. Lengths 200 to 202 cover every remainder
    // modulo 3, and each line between CRLFs must stay within 76 characters.
    for (size_t cut = 0; cut < 3; ++cut) {
        const std::string text = quotedPrintable(std::string(200 + cut, '\xff'));
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = std::min(text.find("\r\n", start), text.size());
            EXPECT_LE(end - start, 76u);
            start = end + 2;
        }
    }
}

// Empty text and short ASCII lines stay 7bit. A line over 76 characters, even the second one,
// chooses quoted-printable, while exactly 76 does not. 15 high bytes in 100 choose base64, and a
// few high bytes in short lines choose 8bit.
TEST(TransferEncoding, AutomaticChoice)
{
    std::string fifteenPercent(85, 'a');
    fifteenPercent += std::string(15, '\xe9');
    struct Case {
        std::string in;
        TransferEncoding chosen;
    };
    for (const Case& c : {
             Case { "", TransferEncoding::SevenBit },
             Case { "plain text\r\n", TransferEncoding::SevenBit },
             Case { std::string(100, 'p'), TransferEncoding::QuotedPrintable },
             Case { std::string(76, 'p'), TransferEncoding::SevenBit },
             Case { "x\r\n" + std::string(80, 'p') + "\r\n", TransferEncoding::QuotedPrintable },
             Case { fifteenPercent, TransferEncoding::Base64 },
             Case { "caf\xe9\r\nna\xefve\r\n" + std::string(60, 'p'), TransferEncoding::EightBit },
         })
        EXPECT_EQ(chooseEncoding(c.in), c.chosen) << c.in;
    // Forcing 7bit replaces the high byte with '?'.
    EXPECT_EQ(encodeContent("caf\xe9", TransferEncoding::SevenBit).text, "caf?");
    // Automatic makes the choice itself and reports the chosen name; two high bytes in one short
    // line give "8bit".
    EXPECT_EQ(encodeContent("un caf\xe9 au lait, s'il vous pla\xeet", TransferEncoding::Automatic).encodingName, "8bit");
}

// A period that starts a line gets a second one, also on a line that is only a period. A period
// elsewhere stays single.
TEST(TransferEncoding, PeriodsAtLineStartsAreDoubled)
{
    EXPECT_EQ(encodeContent(".start\r\n.\r\nmiddle .\r\n..x", TransferEncoding::SevenBit).text,
              "..start\r\n..\r\nmiddle .\r\n...x");
    // The period is the 76th character, so the wrap cuts right after it: it ends a line and is not
    // doubled.
    EXPECT_EQ(encodeContent(std::string(75, 'a') + ".b", TransferEncoding::EightBit).text, std::string(75, 'a') + ".\r\n" + "b");
    // A period brought to a line start by wrapping is doubled as well.
    EXPECT_EQ(encodeContent(std::string(76, 'a') + ".b", TransferEncoding::EightBit).text, std::string(76, 'a') + "\r\n..b");
}

// The standard alphabet with '=' padding is used. Each case must survive the round trip, including
// the NUL and 0xFF bytes.
TEST(Base64, KnownTextsBothWays)
{
    struct Case {
        std::string plain, encoded;
    };
    for (const Case& c : { Case { "", "" }, Case { "f", "Zg==" }, Case { "fo", "Zm8=" }, Case { "foo", "Zm9v" },
                           Case { "Username:", "VXNlcm5hbWU6" }, Case { std::string("\0\xff\x10", 3), "AP8Q" } }) {
        EXPECT_EQ(base64Encode(c.plain), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded), c.plain);
    }
    // The trailing CRLF is ignored by the decoder.
    EXPECT_EQ(base64Decode("UGFzc3dvcmQ6\r\n"), "Password:");
    EXPECT_EQ(base64Decode("Zg==Zm9v"), "f"); // '=' ends the data
}

// The byte string in the default input encoding and the UTF-8 text give the same ISO-2022-JP
// encoded-word.
TEST(JapaneseEncodedWord, FromShiftJisAndUtf8)
{
    EXPECT_EQ(japaneseEncodedWord("\x93\xfa\x96\x7b"), "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=");
    EXPECT_EQ(japaneseEncodedWord("日本", "UTF-8"), "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=");
    // CR becomes LF and the byte after it goes; the text ends at NUL.
    EXPECT_EQ(japaneseEncodedWord(std::string("カメラ\r\n1\0tail", 16), "UTF-8"), "=?ISO-2022-JP?B?GyRCJSslYSVpGyhCCjE=?=");
    // Plain ASCII is still wrapped in an encoded-word, base64 of its bytes as they are.
    EXPECT_EQ(japaneseEncodedWord("Cam"), "=?ISO-2022-JP?B?Q2Ft?=");
}

// Header texts for mail readers: ASCII as it is; anything else as encoded-words of at most 75
// characters, each decoding to whole characters, in ISO-2022-JP only where the whole text
// has a form there.
TEST(HeaderText, EncodedWordsThatReadersDecode)
{
    // ASCII, leading blank included, passes unchanged whichever way the second argument is set.
    EXPECT_EQ(encodeHeaderText(" event report (Shop - Camera 1)", false), " event report (Shop - Camera 1)");
    EXPECT_EQ(encodeHeaderText(" event report (Shop - Camera 1)", true), " event report (Shop - Camera 1)");
    // With true, text that has an ISO-2022-JP form becomes that encoded-word; with false it is
    // base64 of its UTF-8 bytes.
    EXPECT_EQ(encodeHeaderText("日本", true), "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=");
    EXPECT_EQ(encodeHeaderText("日本", false), "=?UTF-8?B?" + base64Encode("日本") + "?=");
    // A character Japanese mail has no form for: UTF-8 also under a Japanese interface.
    EXPECT_EQ(encodeHeaderText("Café", true), "=?UTF-8?B?" + base64Encode("Café") + "?=");

    // 40 three-byte characters: more than one word, none cut inside a character.
    std::string long_;
    // 40 three-byte characters plus " 1" are 122 bytes. A 75-character word leaves 63 base64
    // characters after its 12-character wrapper, at most 45 bytes, so at least three words are
    // needed.
    for (int i = 0; i < 40; ++i)
        long_ += "カ";
    const std::string encoded = encodeHeaderText(long_ + " 1", false);
    std::string decoded;
    size_t words = 0;
    for (size_t at = 0; at < encoded.size();) {
        const size_t end = encoded.find(' ', at);
        const std::string word = encoded.substr(at, end == std::string::npos ? std::string::npos : end - at);
        ASSERT_LE(word.size(), 75u) << word;
        ASSERT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
        // The substr strips the 10-character "=?UTF-8?B?" prefix and the 2-character "?=" suffix
        // before decoding.
        const std::string bytes = base64Decode(word.substr(10, word.size() - 12));
        EXPECT_TRUE(isUtf8(bytes)) << word;
        decoded += bytes;
        ++words;
        at = end == std::string::npos ? encoded.size() : end + 1;
    }
    // Joined in order, the words' bytes must give back the whole text.
    EXPECT_EQ(decoded, long_ + " 1");
    EXPECT_GE(words, 3u);
}

// A display name that is already an encoded-word is written without quotes, while an ASCII name
// keeps them. This overload of composeMail takes no table.
TEST(HeaderText, AnEncodedDisplayNameIsNotQuoted)
{
    MailMessage mail;
    mail.setSender({ encodeHeaderText("玄関", false), "station@example.com" });
    mail.setPrimaryRecipient("owner@example.com");
    mail.addTo({ "owner", "owner@example.com" });
    mail.addBodyPart("x");
    const std::string text = composeMail(mail, 1);
    EXPECT_NE(text.find("From: " + encodeHeaderText("玄関", false) + " <station@example.com>\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("To: \"owner\" <owner@example.com>\r\n"), std::string::npos) << text;
}

// The label says what the text is: the station's texts are UTF-8 whatever the locale.
TEST(DefaultCharset, ALabelForWhatTheTextIs)
{
    const char* saved = std::getenv("LC_ALL");
    const std::string savedValue = saved ? saved : "";
    ::setenv("LC_ALL", "C", 1);
    // ASCII gets iso-8859-1 and valid UTF-8 gets utf-8 under any locale. Only text that is neither
    // is labelled from the locale: iso-8859-1 under C, shift_jis under the SJIS locale.
    EXPECT_EQ(charsetForText("Motion on camera 1."), "iso-8859-1");
    EXPECT_EQ(charsetForText("カメラ 1"), "utf-8");
    EXPECT_EQ(charsetForText("Caf\xE9"), "iso-8859-1"); // not UTF-8: the locale's own bytes
    ::setenv("LC_ALL", "ja_JP.SJIS", 1);
    EXPECT_EQ(charsetForText("\x83\x4A\x83\x81\x83\x89"), "shift_jis");
    EXPECT_EQ(charsetForText("カメラ"), "utf-8");
    MailMessage mail;
    mail.addBodyPart("カメラ");
    // addBodyPart with no charset labels the part from its text, not from the locale.
    EXPECT_EQ(mail.bodyParts()[0].charset, "utf-8");
    if (saved)
        ::setenv("LC_ALL", savedValue.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
    for (const char* bad : { "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE3\x82" })
        EXPECT_FALSE(isUtf8(bad)) << "overlong, surrogate, beyond U+10FFFF, cut short";
}

// The charset comes from the locale's codeset. SJIS and eucJP both give shift_jis, and both
// spellings of UTF-8 give utf-8.
TEST(DefaultCharset, FromTheLocaleName)
{
    struct Case {
        const char* locale;
        const char* charset;
    };
    for (const Case& c : { Case { "zh_TW.BIG5", "big5" }, Case { "ja_JP.SJIS", "shift_jis" }, Case { "ja_JP.eucJP", "shift_jis" },
                           Case { "de_DE.ISO-8859-1", "iso-8859-1" }, Case { "C", "iso-8859-1" }, Case { "ja_JP.UTF-8", "utf-8" },
                           Case { "en_US.utf8", "utf-8" } })
        EXPECT_EQ(defaultCharsetFor(c.locale), c.charset) << c.locale;
}

// When the file cannot be read, a built-in table is used. Lookup ignores a leading dot and letter
// case, and a compound extension finds no type, giving an empty string.
TEST(ContentTypesTable, BuiltInWhenTheSystemHasNoTable)
{
    const ContentTypes builtIn("/nonexistent/mime.types");
    EXPECT_EQ(builtIn.lookup(".JPG"), "image/jpeg");
    EXPECT_EQ(builtIn.lookup("bmp"), "image/bmp");
    EXPECT_EQ(builtIn.lookup(".tar.gz"), "");
}

} // namespace
} // namespace vantry::station::services
