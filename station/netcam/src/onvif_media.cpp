/*
 * Finds a camera's RTSP stream addresses over ONVIF SOAP. lookUpOnvifStreams first asks the device
 * service for its clock without signing. It then sends WS-Security signed requests in order:
 * GetCapabilities for the media service address, GetProfiles, and GetStreamUri for each profile.
 * Each answer goes through parsers that accept only a SOAP Envelope with a Body.
 * choosePrimaryStreams then picks the largest and smallest profiles that have an address as main
 * stream and substream, adding the credentials. OnvifStreamLookup runs the whole lookup on its own
 * thread and shares with it a cancel flag, which the lookup checks between requests.
 */
#include "netcam/onvif_media.h"
#include "lookup_thread.h"

#include "netcam/camera_url.h"
#include "netcam/soap_xml.h"

#include "common/http_client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace vantry::netcam {

namespace {

// Cap on an answer body (1 MiB), handed to the HTTP client as answerLimit in post.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// XML declaration and the opening SOAP 1.2 Envelope tag, declaring the s, tds, trt and tt prefixes
// that the request bodies use; each request appends an optional Header, a Body and the closing
// Envelope tag.
const char* const kEnvelopeStart = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                   "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                                   "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
                                   "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
                                   "xmlns:tt=\"http://www.onvif.org/ver10/schema\">";

// Reads an element's text as a positive integer below 100000. A missing element, unparsable text,
// zero, a negative or a larger value all give 0, so callers treat 0 as absent.
int toInt(const XmlElement* element)
{
    if (!element)
        return 0;
    try {
        const long value = std::stol(element->text);
        return value > 0 && value < 100000 ? static_cast<int>(value) : 0;
    } catch (...) {
        return 0;
    }
}

// Same as toInt for frame rates: only values strictly between 0 and 1000 pass, and anything else
// is 0.
double toDouble(const XmlElement* element)
{
    if (!element)
        return 0;
    try {
        const double value = std::stod(element->text);
        return value > 0 && value < 1000 ? value : 0;
    } catch (...) {
        return 0;
    }
}

// Parses a SOAP answer and returns its root only when the root is an Envelope with a Body child,
// so callers can look up paths that start at Body/.
std::optional<XmlElement> body(std::string_view xml)
{
    std::optional<XmlElement> root = parseXml(xml);
    if (!root || root->name != "Envelope" || !root->child("Body"))
        return std::nullopt;
    return root;
}

// Result of one SOAP POST. Callers treat status 0 as no HTTP answer at all, and error holds the
// client's message with the password taken out.
struct HttpAnswer {
    long status = 0;
    std::string body;
    std::string error;
};

// Sends one SOAP 1.2 request. The SOAP action goes into the action parameter of Content-Type, and
// the same timeout bounds both connecting and the whole exchange. The unsigned clock request
// passes an empty user and password.
HttpAnswer post(const std::string& url, const std::string& action, const std::string& envelope, const std::string& user,
                const std::string& password, int timeoutMs)
{
    common::HttpRequest request;
    request.method = common::HttpMethod::Post;
    request.url = url;
    request.headers.push_back("Content-Type: application/soap+xml; charset=utf-8; action=\"" + action + "\"");
    request.body = envelope;
    request.answerLimit = kMaxAnswerBytes; // no camera answers with more; stop reading
    request.connectTimeoutMs = timeoutMs;
    request.totalTimeoutMs = timeoutMs;
    // Some cameras want HTTP authentication besides (or instead of) the WS-Security token.
    request.authUser = user;
    request.authPassword = password;
    const common::HttpResponse response = common::performHttp(request);
    HttpAnswer answer;
    answer.status = response.status;
    answer.body = response.body;
    // Error text is kept only for a failed response, with the password redacted in case the
    // client's message quotes it.
    if (!response.ok())
        answer.error = redactText(response.error, password);
    return answer;
}

// Formats seconds since the epoch as UTC in the form YYYY-MM-DDTHH:MM:SSZ, the form the Created
// element of the security header takes.
std::string isoTime(int64_t seconds)
{
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc {};
    gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

} // namespace

// Base64 through OpenSSL. EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a
// terminating NUL, hence the extra byte, which the resize drops again. A 20-byte digest needs 4 *
// 7 + 1 = 29 bytes and yields 28 characters.
std::string base64Encode(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(std::max(written, 0)));
    return out;
}

// WS-Security PasswordDigest: Base64 of SHA-1 over the raw nonce bytes, the Created text and the
// password, joined in that order. The camera computes the same value from the Nonce and Created it
// receives, so the header must carry exactly these two values.
std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password)
{
    std::string input;
    input.append(nonce).append(created).append(password);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Builds the UsernameToken header. The user and created values are XML-escaped, while the digest
// and the Base64 nonce contain no characters that need escaping. The nonce arrives raw and is
// Base64-encoded here.
std::string securityHeader(std::string_view user, std::string_view password, std::string_view nonce, std::string_view created)
{
    return "<s:Header><wsse:Security s:mustUnderstand=\"1\" "
           "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
           "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
           "<wsse:UsernameToken><wsse:Username>"
        + xmlEscape(user)
        + "</wsse:Username>"
          "<wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">"
        + passwordDigest(nonce, created, password)
        + "</wsse:Password>"
          "<wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary\">"
        + base64Encode(nonce) + "</wsse:Nonce><wsu:Created>" + xmlEscape(created)
        + "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header>";
}

// Reads a SOAP 1.1 or 1.2 Fault from an answer. Returns nullopt when the answer is not an Envelope
// or carries no Fault.
std::optional<SoapFault> parseSoapFault(std::string_view xml)
{
    const std::optional<XmlElement> root = body(xml);
    if (!root)
        return std::nullopt;
    const XmlElement* fault = root->path("Body/Fault");
    if (!fault)
        return std::nullopt;
    SoapFault result;
    // SOAP 1.2: Code/Value and Code/Subcode/Value; the innermost subcode names the cause.
    for (const XmlElement* code = fault->child("Code"); code; code = code->child("Subcode")) {
        if (const XmlElement* value = code->child("Value")) {
            // Only the part after the first colon is kept, so a prefixed value such as
            // ter:NotAuthorized becomes NotAuthorized, the form problemOf compares against.
            const size_t colon = value->text.find(':');
            result.code = colon == std::string::npos ? value->text : value->text.substr(colon + 1);
        }
    }
    // A SOAP 1.1 faultcode, when present, overrides any 1.2 code read above.
    if (const XmlElement* faultcode = fault->child("faultcode")) { // SOAP 1.1
        const size_t colon = faultcode->text.find(':');
        result.code = colon == std::string::npos ? faultcode->text : faultcode->text.substr(colon + 1);
    }
    // The 1.2 Reason/Text wins over the 1.1 faultstring; with neither present, reason stays empty.
    if (const XmlElement* text = fault->path("Reason/Text"))
        result.reason = text->text;
    else if (const XmlElement* faultstring = fault->child("faultstring"))
        result.reason = faultstring->text;
    return result;
}

// Collects the Profiles children of a GetProfilesResponse. A profile with no token, or with one
// over 64 characters, is skipped, since GetStreamUri names the profile by its token. Names are cut
// to 64 characters and encodings to 16. A profile without VideoEncoderConfiguration keeps its
// default size and rate. At most 32 profiles are returned, which also bounds the number of
// GetStreamUri requests.
std::vector<OnvifProfile> parseProfiles(std::string_view xml)
{
    std::vector<OnvifProfile> profiles;
    const std::optional<XmlElement> root = body(xml);
    if (!root)
        return profiles;
    const XmlElement* response = root->path("Body/GetProfilesResponse");
    if (!response)
        return profiles;
    for (const XmlElement& element : response->children) {
        if (element.name != "Profiles")
            continue;
        OnvifProfile profile;
        profile.token = element.attribute("token");
        if (profile.token.empty() || profile.token.size() > 64)
            continue;
        if (const XmlElement* name = element.child("Name"))
            profile.name = name->text.substr(0, 64);
        if (const XmlElement* encoder = element.child("VideoEncoderConfiguration")) {
            if (const XmlElement* encoding = encoder->child("Encoding"))
                profile.encoding = encoding->text.substr(0, 16);
            profile.width = toInt(encoder->path("Resolution/Width"));
            profile.height = toInt(encoder->path("Resolution/Height"));
            profile.rate = toDouble(encoder->path("RateControl/FrameRateLimit"));
        }
        profiles.push_back(std::move(profile));
        if (profiles.size() >= 32)
            break;
    }
    return profiles;
}

// Returns the RTSP address from a GetStreamUriResponse, or empty when it is missing or
// parseCameraUrl rejects it. An empty result is how lookUpOnvifStreams marks a profile without a
// stream.
std::string parseStreamUri(std::string_view xml)
{
    const std::optional<XmlElement> root = body(xml);
    if (!root)
        return {};
    const XmlElement* uri = root->path("Body/GetStreamUriResponse/MediaUri/Uri");
    if (!uri || !parseCameraUrl(uri->text))
        return {};
    return uri->text;
}

// Returns the media service address from GetCapabilities, subject to the same parseCameraUrl
// check. Empty tells the caller to keep the device service address.
std::string parseMediaAddress(std::string_view xml)
{
    const std::optional<XmlElement> root = body(xml);
    if (!root)
        return {};
    const XmlElement* address = root->path("Body/GetCapabilitiesResponse/Capabilities/Media/XAddr");
    if (!address || !parseCameraUrl(address->text))
        return {};
    return address->text;
}

// Turns the UTCDateTime of a GetSystemDateAndTime answer into seconds since the epoch, using
// timegm.
std::optional<int64_t> parseCameraTime(std::string_view xml)
{
    const std::optional<XmlElement> root = body(xml);
    if (!root)
        return std::nullopt;
    const XmlElement* utc = root->path("Body/GetSystemDateAndTimeResponse/SystemDateAndTime/UTCDateTime");
    if (!utc)
        return std::nullopt;
    std::tm time {};
    time.tm_year = toInt(utc->path("Date/Year")) - 1900;
    time.tm_mon = toInt(utc->path("Date/Month")) - 1;
    time.tm_mday = toInt(utc->path("Date/Day"));
    const XmlElement* hour = utc->path("Time/Hour");
    const XmlElement* minute = utc->path("Time/Minute");
    const XmlElement* second = utc->path("Time/Second");
    // A missing date field reads as 0 through toInt and fails here. With no Year, tm_year is
    // -1900; with no Month, tm_mon is -1; with no Day, tm_mday is 0. Years before 1970 are refused
    // as well.
    if (time.tm_year < 70 || time.tm_mon < 0 || time.tm_mon > 11 || time.tm_mday < 1 || time.tm_mday > 31 || !hour || !minute
        || !second)
        return std::nullopt;
    // Hour, minute and second may legitimately be zero, so the check above requires only that they
    // are present. Text that toInt cannot read becomes 0.
    time.tm_hour = hour->text == "0" ? 0 : toInt(hour);
    time.tm_min = minute->text == "0" ? 0 : toInt(minute);
    time.tm_sec = second->text == "0" ? 0 : toInt(second);
    // Second 60 is allowed for a leap second.
    if (time.tm_hour > 23 || time.tm_min > 59 || time.tm_sec > 60)
        return std::nullopt;
    return static_cast<int64_t>(timegm(&time));
}

// Picks, among profiles that got a stream address, the one with the largest width times height as
// main stream and the one with the smallest as substream. Ties keep the earlier profile, since the
// comparisons are strict. The substream is set only when its area is strictly smaller. Profiles of
// 1920x1080 and 640x360 give main 1920x1080 and substream 640x360, while two 1280x720 profiles
// give a main stream only. withCredentials adds the user and password to both addresses.
void choosePrimaryStreams(OnvifStreams& streams, std::string_view user, std::string_view password)
{
    const OnvifProfile* largest = nullptr;
    const OnvifProfile* smallest = nullptr;
    for (const OnvifProfile& profile : streams.profiles) {
        if (profile.streamUri.empty())
            continue;
        const long area = static_cast<long>(profile.width) * profile.height;
        if (!largest || area > static_cast<long>(largest->width) * largest->height)
            largest = &profile;
        if (!smallest || area < static_cast<long>(smallest->width) * smallest->height)
            smallest = &profile;
    }
    // Cleared first, so a call that finds no usable profile leaves no earlier address behind.
    streams.mainUrl.clear();
    streams.substreamUrl.clear();
    if (!largest)
        return;
    streams.mainUrl = withCredentials(largest->streamUri, user, password);
    if (smallest != largest
        && static_cast<long>(smallest->width) * smallest->height < static_cast<long>(largest->width) * largest->height)
        streams.substreamUrl = withCredentials(smallest->streamUri, user, password);
}

// Runs the ONVIF requests in order and fills streams. Any stop goes through refuse, which records
// the problem and returns a copy. A cancel found between requests returns at once, sends no
// further request and leaves ok unset by this function.
OnvifStreams lookUpOnvifStreams(const std::string& deviceServiceUrl, const std::string& user, const std::string& password,
                                int timeoutMs, const std::function<bool()>& cancelled)
{
    OnvifStreams streams;
    // Marks the result failed and returns a copy of it. The detail is redacted of the password,
    // since it may come from camera or HTTP client text.
    auto refuse = [&](Problem problem, std::string detail) {
        streams.ok = false;
        streams.problem = problem;
        streams.detail = redactText(detail, password);
        return streams;
    };
    // The address is checked before any network traffic.
    if (!parseCameraUrl(deviceServiceUrl))
        return refuse(Problem::BadAddress, "not a device service address");

    // Signed requests carry the time; a camera whose clock is off by more than a few seconds
    // refuses them. Its own clock, asked first without signing, gives the offset.
    int64_t clockOffset = 0;
    {
        // This request is unsigned, because the clock offset must be known before a signed request
        // can be built.
        const HttpAnswer answer =
            post(deviceServiceUrl, "http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime",
                 std::string(kEnvelopeStart) + "<s:Body><tds:GetSystemDateAndTime/></s:Body></s:Envelope>", {}, {}, timeoutMs);
        // Only a failure with no HTTP status at all stops here. An HTTP error or an unreadable
        // time leaves the offset at 0, and the lookup goes on signing with the local clock.
        if (!answer.error.empty() && answer.status == 0)
            return refuse(Problem::CannotReach, answer.error);
        if (const std::optional<int64_t> cameraTime = parseCameraTime(answer.body))
            clockOffset = *cameraTime - static_cast<int64_t>(std::time(nullptr));
    }
    // Each signed request gets a fresh 20-byte random nonce and a Created time on the camera's
    // clock. Through post, it also passes the credentials for HTTP authentication.
    auto signedRequest = [&](const std::string& url, const std::string& action, const std::string& bodyText) {
        std::string nonce(20, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size()));
        const std::string created = isoTime(static_cast<int64_t>(std::time(nullptr)) + clockOffset);
        const std::string envelope = std::string(kEnvelopeStart) + securityHeader(user, password, nonce, created) + "<s:Body>"
            + bodyText + "</s:Body></s:Envelope>";
        return post(url, action, envelope, user, password, timeoutMs);
    };
    // A refused or failed answer as the user's reason.
    auto problemOf = [&](const HttpAnswer& answer, std::string& detail) -> Problem {
        // The checks run in this order, so an authentication fault returned with status 500 counts
        // as Refused rather than BadData.
        if (answer.status == 0) {
            detail = answer.error;
            return Problem::CannotReach;
        }
        const std::optional<SoapFault> fault = parseSoapFault(answer.body);
        if (answer.status == 401 || answer.status == 403
            || (fault && (fault->code == "NotAuthorized" || fault->code == "FailedAuthentication"))) {
            detail = fault ? fault->reason : "HTTP " + std::to_string(answer.status);
            return Problem::Refused;
        }
        if (answer.status == 404) {
            detail = "HTTP 404";
            return Problem::NotFound;
        }
        // Example: status 500 without a fault body gives BadData with the detail HTTP 500.
        if (fault || answer.status != 200) {
            detail = fault ? fault->code + " " + fault->reason : "HTTP " + std::to_string(answer.status);
            return Problem::BadData;
        }
        return Problem::None;
    };
    std::string detail;

    // Default used when GetCapabilities names no media address.
    std::string mediaUrl = deviceServiceUrl;
    {
        const HttpAnswer answer = signedRequest(deviceServiceUrl, "http://www.onvif.org/ver10/device/wsdl/GetCapabilities",
                                                "<tds:GetCapabilities><tds:Category>Media</tds:Category></tds:GetCapabilities>");
        const Problem problem = problemOf(answer, detail);
        // Only a refusal or no connection stops the lookup here. Any other failure of this request
        // falls back to the device service address.
        if (problem == Problem::Refused || problem == Problem::CannotReach)
            return refuse(problem, detail);
        // Without an answer, the device service often serves the media requests itself.
        if (const std::string address = parseMediaAddress(answer.body); !address.empty())
            mediaUrl = address;
    }
    // Cancelled: return what there is, with no further requests and ok left as it stands.
    if (cancelled && cancelled())
        return streams;
    {
        const HttpAnswer answer =
            signedRequest(mediaUrl, "http://www.onvif.org/ver10/media/wsdl/GetProfiles", "<trt:GetProfiles/>");
        // Any problem with GetProfiles ends the lookup, since nothing further can be asked without
        // profile tokens.
        if (const Problem problem = problemOf(answer, detail); problem != Problem::None)
            return refuse(problem, detail);
        streams.profiles = parseProfiles(answer.body);
        if (streams.profiles.empty())
            return refuse(Problem::NoVideo, "the camera has no media profile");
    }
    // Sends one GetStreamUri per profile, up to the 32 that parseProfiles keeps, and checks the
    // cancel flag before each.
    for (OnvifProfile& profile : streams.profiles) {
        if (cancelled && cancelled())
            return streams;
        const HttpAnswer answer = signedRequest(
            mediaUrl, "http://www.onvif.org/ver10/media/wsdl/GetStreamUri",
            "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP</tt:Protocol>"
            "</tt:Transport></trt:StreamSetup><trt:ProfileToken>"
                + xmlEscape(profile.token) + "</trt:ProfileToken></trt:GetStreamUri>");
        // A refusal or no connection stops everything. Any other failure only leaves this
        // profile's streamUri empty, and choosePrimaryStreams then skips the profile.
        if (const Problem problem = problemOf(answer, detail); problem == Problem::Refused || problem == Problem::CannotReach)
            return refuse(problem, detail);
        profile.streamUri = parseStreamUri(answer.body);
    }
    choosePrimaryStreams(streams, user, password);
    // Empty when no profile got a usable address.
    if (streams.mainUrl.empty())
        return refuse(Problem::NoVideo, "no profile has an RTSP address");
    streams.ok = true;
    return streams;
}

// State shared by an OnvifStreamLookup and its worker thread through a shared_ptr. The thread
// holds its own copy, so the cancel flag stays valid for it even after the lookup object is gone.
class OnvifStreamLookup::Impl {
public:
    std::atomic<bool> cancelled { false };
    std::thread thread;
};

OnvifStreamLookup::OnvifStreamLookup(std::string deviceServiceUrl, std::string user, std::string password,
                                     std::function<void(const OnvifStreams&)> done, int timeoutMs)
    : impl_(std::make_shared<Impl>())
{
    // The thread owns moved copies of the inputs and a shared_ptr to Impl. It reports through done
    // on the worker thread, and only when no cancel had been set by the time the lookup returned.
    impl_->thread = std::thread([impl = impl_, url = std::move(deviceServiceUrl), user = std::move(user),
                                 password = std::move(password), done = std::move(done), timeoutMs] {
        const OnvifStreams streams = lookUpOnvifStreams(url, user, password, timeoutMs, [&] { return impl->cancelled.load(); });
        if (!impl->cancelled.load() && done)
            done(streams);
    });
}

OnvifStreamLookup::~OnvifStreamLookup()
{
    // The flag is set before the thread is ended. A lookup still running then stops at its next
    // check between requests and, if it has not yet reached done, skips it.
    impl_->cancelled.store(true);
    endLookupThread(impl_->thread);
}

} // namespace vantry::netcam
