// Libs/HTTP/SimpleHTTPClient.h
// One HTTP/1.1 or HTTPS request per call, run as a task of its own over the TCP or TLS client:
// the starting call builds the request and returns at once; the task connects, sends, reads the
// response over later passes and calls the caller back once with Done or Error. A fresh
// connection per exchange, closed at its end; no keep-alive, no redirects followed, no proxy.
#pragma once
#include <climits>
#include <cstdint>
#include <cstdio>

#include "Libs/Buffer.h"
#include "Libs/TCP/ClientInterface.h"
#include "Libs/yuarel.h"

struct StateMachineTask;
struct SimpleHTTPClient;

enum {
    SimpleHTTPClient_MAX_URL = 1024,
    SimpleHTTPClient_MAX_PATH = 1024,
    SimpleHTTPClient_MAX_HEADERS = 32,
    SimpleHTTPClient_MAX_CREDENTIAL = 64,
    SimpleHTTPClient_DEFAULT_TIMEOUT = 10000,  // ms of inactivity
    // Bounds on what a server can make the client hold.
    SimpleHTTPClient_MAX_HEAD = 16 * 1024,         // status line and headers
    SimpleHTTPClient_MAX_BODY = 1024 * 1024,       // a body kept in memory (GET, POST)
    SimpleHTTPClient_MAX_CHUNK = 16 * 1024 * 1024, // one chunk of a chunked body
    SimpleHTTPClient_MAX_CHUNK_LINE = 1024,        // a chunk-size line with its extensions
    SimpleHTTPClient_MAX_DOWNLOAD = 64 * 1024 * 1024,  // a DOWNLOAD body when the caller names no cap
};

enum SimpleHTTPClient_Event {
    SimpleHTTPClient_Event_Done = 0,
    SimpleHTTPClient_Event_Error = 1,
    SimpleHTTPClient_Event_Progress = 2,
};

enum SimpleHTTPClient_AuthType {
    SimpleHTTPClient_AuthType_None = 0,
    SimpleHTTPClient_AuthType_Basic = 1,  // also the explicit permission to send Basic over plain http
    SimpleHTTPClient_AuthType_Digest = 2,
    SimpleHTTPClient_AuthType_Auto = 3,   // as the server's challenge asks; Basic only over https
    // Nothing before a 401; then as its WWW-Authenticate asks, Digest or Basic (Basic also over
    // plain http: the caller has confirmed whom it talks to). A 401 without a Basic or Digest
    // challenge, or with a Digest algorithm other than MD5 and SHA-256, ends the exchange.
    SimpleHTTPClient_AuthType_Challenge = 4,
};

// Failures of the exchange itself; any other result is the HTTP status.
enum SimpleHTTPClient_Result {
    SimpleHTTPClient_Result_Timeout = 1,
    SimpleHTTPClient_Result_ConnectionFailed = 2,
    SimpleHTTPClient_Result_WriteFailed = 3,
    SimpleHTTPClient_Result_ReadFailed = 4,  // also a body cut short by the server's close
    SimpleHTTPClient_Result_OutOfMemory = 5,
    SimpleHTTPClient_Result_InvalidCode = 6,
    SimpleHTTPClient_Result_InvalidHeader = 7,
    SimpleHTTPClient_Result_InvalidContentType = 9,
    SimpleHTTPClient_Result_InvalidJSON = 10,
    SimpleHTTPClient_Result_FailedOnSave = 11,
    SimpleHTTPClient_Result_LocalFileNotExists = 12,
    SimpleHTTPClient_Result_HeadTooLarge = 13,
    SimpleHTTPClient_Result_BodyTooLarge = 14,
    SimpleHTTPClient_Result_InvalidChunk = 15,
};

struct SimpleHTTPClient_ErrorString {
    int code;
    const char* text;
};
// The client's own results and the 62 known HTTP statuses with their reason phrases.
extern const SimpleHTTPClient_ErrorString g_SimpleHTTPClient_ErrorStrings[];
extern const int g_SimpleHTTPClient_ErrorStringsCount;
// The 62 known HTTP statuses that every status line must match: the rows from 100 on.
enum { SimpleHTTPClient_HTTP_STATUS_COUNT = 62 };
extern const SimpleHTTPClient_ErrorString* const SimpleHTTPClient_HTTPStatusCodes;

struct SimpleHTTPClient_Header {
    char* name;   // null: free slot
    char* value;
};

typedef void (*SimpleHTTPClient_Callback)(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* exchange);

// Filled by the caller (zeroed first, usually on its stack); the starting call copies what it
// needs and frees the header copies on every path.
struct SimpleHTTPClient_Config {
    char url[SimpleHTTPClient_MAX_URL];  // absolute "http://" or "https://" URL
    void* user;                          // handed back to the callback
    SimpleHTTPClient_Callback callback;
    uint64_t timeout;                    // ms of inactivity; 0 = 10000
    char filePath[SimpleHTTPClient_MAX_PATH];  // DOWNLOAD target
    uint8_t md5[16];                           // DOWNLOAD: expected MD5, all zero = no check
    int64_t maxSize;                           // DOWNLOAD: most body bytes; 0 = MAX_DOWNLOAD
    SimpleHTTPClient_Header headers[SimpleHTTPClient_MAX_HEADERS];  // by SimpleHTTPClient_Config_AddHeader
    int authType;                              // SimpleHTTPClient_AuthType
    char userName[SimpleHTTPClient_MAX_CREDENTIAL];
    char password[SimpleHTTPClient_MAX_CREDENTIAL];
    uint8_t quiet;  // 1: a failure is expected and the caller's to report (logged at DBG, not ERR)
};

// One stored response header: offsets into the response buffer (which may move as the body grows).
struct SimpleHTTPClient_HeaderRef {
    uint32_t name;   // lower-cased, NUL-terminated
    uint32_t value;
};

// One exchange. Allocated by the starting call, owned by its task, freed on the turn after the
// final callback: nothing of it may be kept past the callback.
struct SimpleHTTPClient {
    yuarel url;
    ClientInterface transport;
    uint8_t tls;        // the transport is a TLSClient
    int mode;           // 0 the response body is the product (GET, DOWNLOAD), 1 a body is sent
    SimpleHTTPClient_Callback callback;
    void* user;
    uint64_t lastActivity;  // monotonic ms of the start or the last successful read or write
    uint64_t timeout;
    char* filePath;     // DOWNLOAD target, or the file PUT or UPLOAD sends
    char* tmpPath;      // DOWNLOAD: the resolved "<target>.tmp" the body goes to
    FILE* file;
    int result;         // 0 while running, then a SimpleHTTPClient_Result or the HTTP status
    int httpStatus;     // the status of a known status line, else 0
    int authType;       // kept (with the credentials) only when a 401 may be answered
    char* userName;
    char* password;
    uint8_t retried;
    uint8_t quiet;      // from the config
    int state;          // 0..14, see the task
    StateMachineTask* task;
    uint8_t md5[16];
    int64_t maxSize;    // DOWNLOAD: a longer body ends the exchange with BodyTooLarge
    SimpleHTTPClient_HeaderRef headers[SimpleHTTPClient_MAX_HEADERS];
    int headerCount;
    uint32_t reason;    // offset of the status line's reason text, 0 = none
    uint32_t bodyStart; // offset of the body in the response buffer
    int requestTotal;   // length of the in-memory request while it is sent, then 0
    int transferred;    // request-body bytes sent from the file, or response-body bytes received
    uint8_t sentAny;    // a byte of the request went out
    Buffer request;
    Buffer response;    // head, then (in memory) the body; the read cursor stands at the body
    uint8_t chunked;
    uint8_t chunkState; // 0 size line, 1 data, 2 end of data
    int chunkSize;
    int chunkDone;
    Buffer chunk;
    int contentLength;  // request body while sending, then the response's Content-Length
    uint8_t framing;    // how the response body ends (length, chunks, close, none)
};

// Copies name and value into the first free slot: 0, -1 no memory, -2 all slots used.
int SimpleHTTPClient_Config_AddHeader(SimpleHTTPClient_Config* config, const char* name, const char* value);

// Starting calls. 0 started (the callback will come exactly once with Done or Error); any other
// result: nothing started, no callback. A URL or header with CR or LF, a URL with blanks or
// control characters, and a scheme other than http and https are refused with -1 (PUT: -2).
// -1 cannot start (URL or transport); -2 request buffer.
int SimpleHTTPClient_GET(SimpleHTTPClient_Config* config);
// The body goes to "<filePath>.tmp", which replaces filePath only after a 2xx status and, when
// an MD5 is given, a matching one; on any failure the target stays as it was and the ".tmp"
// file is removed. A body over maxSize (announced or received) fails with BodyTooLarge.
int SimpleHTTPClient_DOWNLOAD(SimpleHTTPClient_Config* config);
// Sends length bytes of body with Content-Length length. -3 negative length or no body.
int SimpleHTTPClient_POST(SimpleHTTPClient_Config* config, const char* body, int length);
// The file's bytes as the body of a PUT (UPLOAD: POST). timeoutMs 0 = 10000. 0 started, also
// when the file cannot be opened (reported through the callback as result 4); PUT -2 / UPLOAD -1
// cannot start, -2 request buffer.
int SimpleHTTPClient_PUT(const char* url, const char* filePath, uint64_t timeoutMs, SimpleHTTPClient_Callback callback,
                         void* user);
int SimpleHTTPClient_UPLOAD(const char* url, const char* filePath, uint64_t timeoutMs,
                            SimpleHTTPClient_Callback callback, void* user);

// Ends every running exchange without its callback (no file is replaced). For the program's
// end, before the task worker is disposed.
void SimpleHTTPClient_DisposeAll();
// Ends the running exchanges started with this (non-null) user pointer the same way: the
// number ended. Not from inside one of those exchanges' own callbacks.
int SimpleHTTPClient_CancelByUser(void* user);

// What a transport's Read returns when it met the peer's close (the TCP read is wrapped to say so).
enum { SimpleHTTPClient_READ_CLOSED = INT_MIN };

// One turn of the exchange's response reader: the status line and headers, then the body by its
// framing (length, chunks or the close), from c->transport. The task runs it once the request
// went out; a record zeroed with its response buffer allocated starts at the head. 0 more to
// read, 1 the body is complete (c->result holds the status), -1 failed (c->result says why).
int SimpleHTTPClient_ReadResponse(SimpleHTTPClient* c);

// Reading a finished (or progressing) exchange inside its callback.
const char* SimpleHTTPClient_GetErrorString(const SimpleHTTPClient* c);  // "Unknown error" when not in the table
int SimpleHTTPClient_GetCode(const SimpleHTTPClient* c);                // the HTTP status, 0 none
// The first stored response header of that name (case-insensitive, at most 63 characters), or null.
const char* SimpleHTTPClient_GetHeader(const SimpleHTTPClient* c, const char* name);
const char* SimpleHTTPClient_GetReason(const SimpleHTTPClient* c);  // "" when none
// The in-memory body (followed by a NUL that is not counted) and its length.
const char* SimpleHTTPClient_GetBody(const SimpleHTTPClient* c, uint32_t* length);
int SimpleHTTPClient_HTTPStatusValidateCode(int code);  // 1 for one of the 62 known statuses

// The URL as it may be logged: scheme, host, port and path; never user info, query or fragment.
// Into out (always terminated); out.
const char* SimpleHTTPClient_SafeURL(const char* url, char* out, int size);
