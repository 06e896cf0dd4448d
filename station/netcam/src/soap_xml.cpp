/*
 * A strict, small XML reader for SOAP answers, and its inverse escaper. parseXml runs a one-pass
 * recursive-descent Parser that walks the text with a single byte position and builds an
 * XmlElement tree: names are split at the first colon into prefix and local name, attributes are
 * kept under their local name, and element text is entity-decoded and trimmed. Any failure returns
 * false up through every caller, and document() then turns the first recorded reason into a
 * message with the byte offset. Size, depth and element-count limits are checked as parsing goes,
 * document types are refused, and the lookup members match on local names only, ignoring prefixes.
 */
#include "netcam/soap_xml.h"

#include <cctype>
#include <cstdint>

namespace vantry::netcam {

namespace {

bool isNameStart(unsigned char c)
{
    // Any byte of 0x80 or above counts, so UTF-8 names pass byte by byte without the encoding
    // being checked.
    return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80;
}

bool isNameChar(unsigned char c)
{
    return isNameStart(c) || std::isdigit(c) || c == '-' || c == '.';
}

// Encodes a code point as 1 to 4 UTF-8 bytes; for example 0xE9 gives 0xC3 0xA9. decode() only
// passes codes from 1 to 0x10FFFF outside the surrogate range.
void appendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

std::string_view trimmedView(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

class Parser {
public:
    Parser(std::string_view text, const XmlLimits& limits)
        : text_(text)
        , limits_(limits)
    {
    }

    // The steps run in document order: an optional byte-order mark, then the prolog, exactly one
    // root element at depth 1, and only comments, processing instructions or white space after it.
    std::optional<XmlElement> document(std::string* error)
    {
        // The size is checked before any scanning, so an oversized answer costs nothing to refuse.
        if (text_.size() > limits_.maxBytes)
            return failed(error, "the answer is too large");
        // A byte-order mark is allowed before the declaration.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF")
            pos_ = 3;
        if (!skipMisc())
            return failed(error, reason_);
        if (pos_ >= text_.size() || text_[pos_] != '<')
            return failed(error, "no root element");
        XmlElement root;
        if (!element(root, 1))
            return failed(error, reason_);
        if (!skipMisc())
            return failed(error, reason_);
        if (pos_ != text_.size())
            return failed(error, "text after the root element");
        return root;
    }

private:
    // The offset is wherever pos_ stopped, which can lie past the start of the faulty construct; a
    // null error just drops the message.
    std::optional<XmlElement> failed(std::string* error, std::string reason)
    {
        if (error)
            *error = std::move(reason) + " (at byte " + std::to_string(pos_) + ")";
        return std::nullopt;
    }

    // Only the first reason is kept, so no later call made while the failure unwinds can overwrite
    // it.
    bool fail(const char* reason)
    {
        if (reason_.empty())
            reason_ = reason;
        return false;
    }

    // Near the end substr returns fewer bytes, so the comparison fails instead of reading past the
    // text.
    bool startsWith(std::string_view what) const { return text_.substr(pos_, what.size()) == what; }

    void skipSpace()
    {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
    }

    // Jumps just past the first occurrence of the terminator; nothing nests, so a comment ends at
    // the first "-->".
    bool skipPast(std::string_view end)
    {
        const size_t found = text_.find(end, pos_);
        if (found == std::string_view::npos)
            return fail("an unterminated comment, declaration or section");
        pos_ = found + end.size();
        return true;
    }

    // Declarations, processing instructions, comments and white space between elements.
    bool skipMisc()
    {
        while (true) {
            skipSpace();
            if (startsWith("<?")) {
                if (!skipPast("?>"))
                    return false;
            } else if (startsWith("<!--")) {
                if (!skipPast("-->"))
                    return false;
            } else if (startsWith("<!")) {
                // Refusing document types means no entities can be defined, so decode() only has
                // to know XML's five.
                return fail("document types are not accepted");
            } else {
                return true;
            }
        }
    }

    bool name(std::string& out)
    {
        const size_t start = pos_;
        if (pos_ >= text_.size() || !isNameStart(static_cast<unsigned char>(text_[pos_])))
            return fail("a name was expected");
        while (pos_ < text_.size() && isNameChar(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
        out.assign(text_.substr(start, pos_ - start));
        return true;
    }

    // Appends to out without clearing it, which lets element() gather text from several segments
    // into one string.
    bool decode(std::string_view raw, std::string& out)
    {
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            const size_t end = raw.find(';', i);
            // The ';' must come within 12 bytes of the '&'; "&#x10FFFF;" spans 9. A lone '&'
            // fails, even if a ';' appears much later.
            if (end == std::string_view::npos || end - i > 12)
                return fail("a broken entity reference");
            const std::string_view entity = raw.substr(i + 1, end - i - 1);
            if (entity == "lt")
                out += '<';
            else if (entity == "gt")
                out += '>';
            else if (entity == "amp")
                out += '&';
            else if (entity == "quot")
                out += '"';
            else if (entity == "apos")
                out += '\'';
            else if (entity.size() >= 2 && entity[0] == '#') {
                const bool hex = entity[1] == 'x' || entity[1] == 'X';
                const std::string_view digits = entity.substr(hex ? 2 : 1);
                if (digits.empty())
                    return fail("a broken character reference");
                uint32_t code = 0;
                for (const char c : digits) {
                    const int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : hex && std::isxdigit(static_cast<unsigned char>(c))
                        ? (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)
                        : -1;
                    if (value < 0)
                        return fail("a broken character reference");
                    // Checking after each digit keeps code from overflowing: at most 0x10FFFF
                    // times 16 plus 15. "&#1114112;" reaches 0x110000 and fails.
                    code = code * (hex ? 16 : 10) + static_cast<uint32_t>(value);
                    if (code > 0x10ffff)
                        return fail("a character reference out of range");
                }
                // Zero and UTF-16 surrogate halves are not characters, so they cannot be encoded.
                if (code == 0 || (code >= 0xd800 && code <= 0xdfff))
                    return fail("a character reference out of range");
                appendUtf8(out, code);
            } else {
                return fail("an entity that is not one of XML's own");
            }
            // Together with the loop's ++i, this moves past the ';'.
            i = end;
        }
        return true;
    }

    // Splits at the first colon only: "a:b:c" gives prefix "a" and local name "b:c".
    static void splitName(const std::string& qualified, std::string& prefix, std::string& local)
    {
        const size_t colon = qualified.find(':');
        if (colon == std::string::npos) {
            prefix.clear();
            local = qualified;
        } else {
            prefix = qualified.substr(0, colon);
            local = qualified.substr(colon + 1);
        }
    }

    // Expects pos_ on the element's '<'. On success pos_ is just past its end tag or its "/>".
    bool element(XmlElement& out, int depth)
    {
        if (depth > limits_.maxDepth)
            return fail("elements nested too deep");
        // elements_ counts over the whole document, so wide trees are bounded as well as deep
        // ones.
        if (++elements_ > limits_.maxElements)
            return fail("too many elements");
        ++pos_; // '<'
        std::string qualified;
        if (!name(qualified))
            return false;
        splitName(qualified, out.prefix, out.name);
        // Attributes.
        while (true) {
            // Remembering the position makes white space between attributes required: in <a
            // x="1"y="2"> the second name starts at before and is refused.
            const size_t before = pos_;
            skipSpace();
            if (pos_ >= text_.size())
                return fail("an unterminated start tag");
            if (startsWith("/>")) {
                pos_ += 2;
                return true;
            }
            if (text_[pos_] == '>') {
                ++pos_;
                break;
            }
            if (pos_ == before)
                return fail("attributes must be separated by white space");
            std::string attributeName;
            if (!name(attributeName))
                return false;
            skipSpace();
            if (pos_ >= text_.size() || text_[pos_] != '=')
                return fail("an attribute without a value");
            ++pos_;
            skipSpace();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\''))
                return fail("an attribute value without quotes");
            const char quote = text_[pos_++];
            // The value ends at the next matching quote; the other kind of quote may appear inside
            // it.
            const size_t end = text_.find(quote, pos_);
            if (end == std::string_view::npos)
                return fail("an unterminated attribute value");
            const std::string_view raw = text_.substr(pos_, end - pos_);
            if (raw.find('<') != std::string_view::npos)
                return fail("'<' in an attribute value");
            std::string value;
            if (!decode(raw, value))
                return false;
            std::string prefix, local;
            splitName(attributeName, prefix, local);
            // The prefix is dropped, so xmlns:s is stored as "s". Duplicate names are all kept in
            // order, and attribute() returns the first.
            out.attributes.emplace_back(local, std::move(value));
            pos_ = end + 1;
        }
        // Content.
        std::string text;
        while (true) {
            // Text runs between markup are decoded and joined, so <a>x<b/>y</a> gives a the text
            // "xy".
            const size_t lt = text_.find('<', pos_);
            if (lt == std::string_view::npos)
                return fail("an element is not closed");
            if (!decode(text_.substr(pos_, lt - pos_), text))
                return false;
            pos_ = lt;
            if (startsWith("</")) {
                pos_ += 2;
                std::string closing;
                if (!name(closing))
                    return false;
                std::string prefix, local;
                splitName(closing, prefix, local);
                // Both prefix and local name must match: <s:a></a> fails.
                if (local != out.name || prefix != out.prefix)
                    return fail("an end tag that does not match its start tag");
                skipSpace();
                if (pos_ >= text_.size() || text_[pos_] != '>')
                    return fail("an unterminated end tag");
                ++pos_;
                // Trimming covers the whole gathered text, CDATA included.
                out.text = std::string(trimmedView(text));
                return true;
            }
            if (startsWith("<!--")) {
                if (!skipPast("-->"))
                    return false;
            } else if (startsWith("<![CDATA[")) {
                pos_ += 9;
                const size_t end = text_.find("]]>", pos_);
                if (end == std::string_view::npos)
                    return fail("an unterminated CDATA section");
                // CDATA content is appended raw, without entity decoding.
                text.append(text_.substr(pos_, end - pos_));
                pos_ = end + 3;
            } else if (startsWith("<?")) {
                if (!skipPast("?>"))
                    return false;
            } else if (startsWith("<!")) {
                return fail("declarations are not accepted inside elements");
            } else {
                // The child is added before it is parsed; if parsing fails, the whole document
                // fails and the partial child is never seen.
                out.children.emplace_back();
                if (!element(out.children.back(), depth + 1))
                    return false;
            }
        }
    }

    std::string_view text_;
    // Held by reference, so the limits must outlive the Parser; parseXml keeps both alive for one
    // call.
    const XmlLimits& limits_;
    size_t pos_ = 0;
    size_t elements_ = 0;
    std::string reason_;
};

// Collects matches depth-first, each parent before its descendants, including matches nested under
// other matches; the starting element itself is never tested.
void collect(const XmlElement& element, std::string_view localName, std::vector<const XmlElement*>& out)
{
    for (const XmlElement& child : element.children) {
        if (child.name == localName)
            out.push_back(&child);
        collect(child, localName, out);
    }
}

} // namespace

// Returns only the first direct child with that local name.
const XmlElement* XmlElement::child(std::string_view localName) const
{
    for (const XmlElement& element : children)
        if (element.name == localName)
            return &element;
    return nullptr;
}

// Searches in document order: each child is tested before its own descendants, and an earlier
// sibling's whole subtree is searched before the next sibling.
const XmlElement* XmlElement::find(std::string_view localName) const
{
    for (const XmlElement& element : children) {
        if (element.name == localName)
            return &element;
        if (const XmlElement* below = element.find(localName))
            return below;
    }
    return nullptr;
}

std::vector<const XmlElement*> XmlElement::findAll(std::string_view localName) const
{
    std::vector<const XmlElement*> out;
    collect(*this, localName, out);
    return out;
}

// Steps one direct child per segment; "Body/Fault" finds Body under this, then Fault under Body.
// An empty path returns this, and any missing step returns null.
const XmlElement* XmlElement::path(std::string_view slashSeparated) const
{
    const XmlElement* at = this;
    while (at && !slashSeparated.empty()) {
        const size_t slash = slashSeparated.find('/');
        at = at->child(slashSeparated.substr(0, slash));
        slashSeparated = slash == std::string_view::npos ? std::string_view() : slashSeparated.substr(slash + 1);
    }
    return at;
}

std::string XmlElement::attribute(std::string_view localName) const
{
    for (const auto& [key, value] : attributes)
        if (key == localName)
            return value;
    // A missing attribute and an empty one both give an empty string.
    return {};
}

std::optional<XmlElement> parseXml(std::string_view text, std::string* error, const XmlLimits& limits)
{
    return Parser(text, limits).document(error);
}

// Both kinds of quote are escaped, so the result fits in text and in attribute values quoted
// either way.
std::string xmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace vantry::netcam
