#include <algorithm>
#include <iterator>

#include "Libs/HTTP/SimpleHTTPClient.h"

// Sorted by code: the search below relies on it.
constexpr SimpleHTTPClient_ErrorString g_SimpleHTTPClient_ErrorStrings[] = {
    {1, "Timeout"},
    {2, "Connection failed"},
    {3, "Write failed"},
    {4, "Read failed"},
    {5, "Out of memory"},
    {6, "Invalid code"},
    {7, "Invalid header"},
    {9, "Invalid content type"},
    {10, "Invalid JSON"},
    {11, "Failed on save"},
    {12, "Local file not exists"},
    {13, "Response head too large"},
    {14, "Response body too large"},
    {15, "Invalid chunk"},
    // The known HTTP statuses: the first row is kFirstStatus.
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
namespace {

constexpr auto& kStrings = g_SimpleHTTPClient_ErrorStrings;
constexpr int kFirstStatus = 14;
static_assert(std::size(kStrings) - kFirstStatus == SimpleHTTPClient_HTTP_STATUS_COUNT, "the known HTTP statuses");
static_assert(std::is_sorted(std::begin(kStrings), std::end(kStrings),
                             [](const auto& a, const auto& b) { return a.code < b.code; }));

const SimpleHTTPClient_ErrorString* Find(int code)
{
    auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), code,
                               [](const SimpleHTTPClient_ErrorString& s, int c) { return s.code < c; });
    return it != std::end(kStrings) && it->code == code ? it : nullptr;
}

}  // namespace

const int g_SimpleHTTPClient_ErrorStringsCount = int(std::size(kStrings));
const SimpleHTTPClient_ErrorString* const SimpleHTTPClient_HTTPStatusCodes = &kStrings[kFirstStatus];

const char* SimpleHTTPClient_GetErrorString(const SimpleHTTPClient* c)
{
    const SimpleHTTPClient_ErrorString* s = c ? Find(c->result) : nullptr;
    return s ? s->text : "Unknown error";
}

int SimpleHTTPClient_HTTPStatusValidateCode(int code)
{
    const SimpleHTTPClient_ErrorString* s = Find(code);
    return s && s >= &kStrings[kFirstStatus] ? 1 : 0;
}
