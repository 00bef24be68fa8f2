#include "Libs/HTTP/SimpleHTTPClient.h"

#include <mbedtls/ssl.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Libs/File.h"
#include "Libs/LinkedList.h"
#include "Libs/HTTP/SimpleHTTPAuth.h"
#include "Libs/Linux/Platform.h"
#include "Libs/MD5.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/StringHelper.h"
#include "Libs/SystemTime.h"
#include "Libs/TCP/Socket.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/TCP/TLSClient.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char* kTag = "SimpleHTTPClient";
constexpr int kHeadRead = 64;      // bytes per turn while the head is read
constexpr int kBodyRead = 10240;   // bytes per turn of a body or a file
constexpr int kClosed = SimpleHTTPClient_READ_CLOSED;

enum State {
    kStart = 0, kPrepare = 1, kConnect = 2, kConnected = 3, kSend = 4, kHead = 5, kParse = 6, kOpenFile = 7,
    kBodyLength = 8, kBodyChunked = 9, kCheck = 10, kDone = 11, kError = 12, kDispose = 13, kRetry = 14,
};

// How the response body ends.
enum Framing : uint8_t { kByLength = 0, kByChunks = 1, kByClose = 2, kNoBody = 3 };

enum Method { kGet, kDownload, kPost, kPut, kUpload };

// Every exchange whose task runs, so that the program's end can free them all.
LinkedList g_Running;

// ---- Refusing what would let a caller's text change the request's shape ----

bool HasLineBreak(const char* s) { return s && strpbrk(s, "\r\n") != nullptr; }

bool UrlIsClean(const char* url)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; p++)
        if (*p <= ' ' || *p == 0x7F) return false;
    return true;
}

// ---- Transport ----

int TcpReadWithClose(void* ctx, uint8_t* buffer, int n)
{
    auto* t = static_cast<TCPClient*>(ctx);
    if (!t->socket) return -1;
    int r = Socket_ReadEx(t->socket, buffer, n);
    return r == -2 ? kClosed : r;
}

// >0 bytes, 0 nothing now, kClosed the server closed, <0 failure.
int TransportRead(SimpleHTTPClient* c, uint8_t* buffer, int n)
{
    int r = c->transport.Read(c->transport.ctx, buffer, n);
    if (c->tls && (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF)) return kClosed;
    return r;
}

int MakeTransport(SimpleHTTPClient* c)
{
    const char* host = c->url.host;
    uint16_t port = uint16_t(c->url.port);
    if (c->tls) {
        TLSClient* t = nullptr;
        if (TLSClient_InitializePtr(host, port, &t) != 0) return -1;
        TLSClient_SetCABundle(t, TLSClient_DEFAULT_CA_BUNDLE);
        TLSClient_GetInterface(t, &c->transport);
    } else {
        TCPClient* t = nullptr;
        if (TCPClient_InitializePtr(host, port, &t) != 0) return -1;
        TCPClient_GetInterface(t, &c->transport);
        // A body without a length ends with the connection, which the plain read cannot tell.
        c->transport.Read = TcpReadWithClose;
    }
    return 0;
}

void DropTransport(SimpleHTTPClient* c)
{
    if (!c->transport.ctx) return;
    c->transport.Disconnect(c->transport.ctx);
    c->transport.DisposePtr(&c->transport.ctx);
    c->transport.ctx = nullptr;
}

// ---- Small helpers ----

void FreeSecret(char** s)
{
    if (!*s) return;
    explicit_bzero(*s, strlen(*s));
    WAllocator_Free(*s);
    *s = nullptr;
}

void FreeConfigHeaders(SimpleHTTPClient_Config* config)
{
    for (SimpleHTTPClient_Header& h : config->headers) {
        WAllocator_Free(h.name);
        FreeSecret(&h.value);
        h.name = nullptr;
    }
}

int DefaultPort(const SimpleHTTPClient* c) { return c->tls ? 443 : 80; }

// "host" or "host:port" when the port is not the scheme's own.
void HostField(const SimpleHTTPClient* c, char* out, size_t size)
{
    if (c->url.port == DefaultPort(c)) snprintf(out, size, "%s", c->url.host);
    else snprintf(out, size, "%s:%d", c->url.host, c->url.port);
}

int AddRequestLine(SimpleHTTPClient* c, const char* method)
{
    char host[300];
    HostField(c, host, sizeof host);
    const char* path = c->url.path ? c->url.path : "";
    int r = Buffer_Addsprintf(&c->request, "%s /%s%s%s HTTP/1.1\r\nHost: %s\r\n", method, path,
                              c->url.query ? "?" : "", c->url.query ? c->url.query : "", host);
    return r < 0 ? -1 : 0;
}

void Fail(SimpleHTTPClient* c, int result)
{
    c->result = result;
    c->state = kError;
}

// Bytes moved: the loop keeps running without its sleep while they do.
void Touch(SimpleHTTPClient* c)
{
    c->lastActivity = SystemMonotonicMS(nullptr);
    StateMachineWorker_NoteTraffic();
}

void Progress(SimpleHTTPClient* c)
{
    if (c->callback && c->contentLength != 0) c->callback(c->user, SimpleHTTPClient_Event_Progress, c);
}

char* Dup(const char* s) { return strdup_(s ? s : ""); }

void Dispose(SimpleHTTPClient* c)
{
    if (c->task) {
        StateMachineWorker_DeleteTask(c->task);
        LinkedList_Remove(&g_Running, c);
    }
    if (c->file) fclose(c->file);
    // A download that did not finish never leaves its partial body behind.
    if (c->tmpPath) remove(c->tmpPath);
    WAllocator_Free(c->filePath);
    WAllocator_Free(c->tmpPath);
    FreeSecret(&c->userName);
    FreeSecret(&c->password);
    Buffer_Free(&c->request);
    Buffer_Free(&c->response);
    Buffer_Free(&c->chunk);
    DropTransport(c);
    yuarel_dispose(&c->url);
    WAllocator_Free(c);
}

// scheme://host:port/path of the parsed URL, for log lines.
const char* SafeParsedURL(const SimpleHTTPClient* c, char* out, size_t size)
{
    snprintf(out, size, "%s://%s:%d/%s", c->url.scheme ? c->url.scheme : "", c->url.host ? c->url.host : "",
             c->url.port, c->url.path ? c->url.path : "");
    for (char* p = out; *p; p++)
        if (static_cast<unsigned char>(*p) < ' ') *p = '?';
    return out;
}

// ---- Starting ----

void SimpleHTTPClient_TaskFunc(StateMachineTask* task, uint64_t now);

// Allocates an exchange for the URL, with its transport and buffers; null when it cannot.
SimpleHTTPClient* SimpleHTTPClient_Initiate(const char* url, int mode)
{
    auto* c = static_cast<SimpleHTTPClient*>(WAllocator_Calloc(sizeof(SimpleHTTPClient)));
    if (!c) {
        NLOG_ERR(kTag, "SimpleHTTPClient: Failed to allocate memory for client");
        return nullptr;
    }
    c->mode = mode;
    char safe[SimpleHTTPClient_MAX_URL];
    SimpleHTTPClient_SafeURL(url, safe, sizeof safe);
    int r = yuarel_init(&c->url, url);
    if (r != 0 || !c->url.scheme || !c->url.host) {
        NLOG_ERR(kTag, "SimpleHTTPClient: Failed to initialize URL (%i): \"%s\"", r, safe);
        if (r == 0) yuarel_dispose(&c->url);
        WAllocator_Free(c);
        return nullptr;
    }
    if (strcasecmp(c->url.scheme, "https") == 0) c->tls = 1;
    else if (strcasecmp(c->url.scheme, "http") != 0) {
        NLOG_ERR(kTag, "SimpleHTTPClient: Unsupported scheme: \"%s\"", safe);
        yuarel_dispose(&c->url);
        WAllocator_Free(c);
        return nullptr;
    }
    c->lastActivity = SystemMonotonicMS(nullptr);
    c->timeout = SimpleHTTPClient_DEFAULT_TIMEOUT;
    if (MakeTransport(c) != 0) {
        NLOG_ERR(kTag, "SimpleHTTPClient: Failed to initialize transport(%i): %s, port: %u", int(c->tls), c->url.host,
                 unsigned(c->url.port));
        Dispose(c);
        return nullptr;
    }
    if (Buffer_Allocate(&c->request, 32, 1) != 0 || Buffer_Allocate(&c->response, 32, 1) != 0) {
        Dispose(c);
        return nullptr;
    }
    c->state = kStart;
    return c;
}

int StartTask(SimpleHTTPClient* c, const char* url)
{
    char safe[SimpleHTTPClient_MAX_URL];
    SimpleHTTPClient_SafeURL(url, safe, sizeof safe);
    c->task = StateMachineWorker_CreateTask(c, SimpleHTTPClient_TaskFunc, "SimpleHTTPClient", safe);
    if (c->task && LinkedList_AddLast(&g_Running, c) != 0) {
        StateMachineWorker_DeleteTask(c->task);
        c->task = nullptr;
    }
    if (!c->task) {
        Dispose(c);
        return -1;
    }
    return 0;
}

bool ConfigIsClean(const SimpleHTTPClient_Config* config, const char* what)
{
    char safe[SimpleHTTPClient_MAX_URL];
    bool ok = UrlIsClean(config->url) && !HasLineBreak(config->userName) && !HasLineBreak(config->password);
    for (const SimpleHTTPClient_Header& h : config->headers)
        if (h.name && (HasLineBreak(h.name) || HasLineBreak(h.value) || !h.name[0] || strchr(h.name, ':'))) ok = false;
    if (!ok)
        NLOG_ERR(kTag, "SimpleHTTPClient: Refused %s request with a line break or blank in its URL or headers: %s", what,
                 SimpleHTTPClient_SafeURL(config->url, safe, sizeof safe));
    return ok;
}

int Start(SimpleHTTPClient_Config* config, Method method, const char* body, int length)
{
    static constexpr const char* kNames[] = {"GET", "DOWNLOAD", "POST"};
    const char* name = kNames[method];
    // The caller's header copies are freed on every path out of here.
    struct HeaderGuard {
        SimpleHTTPClient_Config* c;
        ~HeaderGuard() { FreeConfigHeaders(c); }
    } guard{config};
    char safe[SimpleHTTPClient_MAX_URL];
    if (!ConfigIsClean(config, name)) return -1;
    if (method == kPost && (length < 0 || (length > 0 && !body))) {
        NLOG_ERR(kTag, "SimpleHTTPClient: Failed to add body to request buffer for POST request > %i", length);
        return -3;
    }
    SimpleHTTPClient* c = SimpleHTTPClient_Initiate(config->url, method == kPost ? 1 : 0);
    if (!c) {
        NLOG_ERR(kTag, "SimpleHTTPClient: Failed to initiate %s request for URL: %s", name,
                 SimpleHTTPClient_SafeURL(config->url, safe, sizeof safe));
        return -1;
    }
    c->callback = config->callback;
    c->user = config->user;
    c->quiet = config->quiet;
    c->timeout = config->timeout ? config->timeout : uint64_t(SimpleHTTPClient_DEFAULT_TIMEOUT);
    bool ok = AddRequestLine(c, method == kPost ? "POST" : "GET") == 0;
    if (method == kDownload) {
        char resolved[Platform_MAX_PATH];
        const char* target = config->filePath;
        if (target[0] == '/' && Platform_ResolvePath(target, resolved, sizeof resolved) == 0) target = resolved;
        else if (target[0] == '/') target = "";
        size_t n = strlen(target);
        c->filePath = Dup(config->filePath);
        c->tmpPath = static_cast<char*>(WAllocator_Alloc(n + 5));
        if (!c->filePath || !c->tmpPath || n == 0) ok = false;
        else snprintf(c->tmpPath, n + 5, "%s.tmp", target);
        memcpy(c->md5, config->md5, sizeof c->md5);
        c->maxSize = config->maxSize > 0 ? config->maxSize : int64_t(SimpleHTTPClient_MAX_DOWNLOAD);
        ok = ok && Buffer_AddBuffer(&c->request, "\r\n", 2) == 0;
    } else {
        for (const SimpleHTTPClient_Header& h : config->headers)
            if (h.name && ok) ok = Buffer_Addsprintf(&c->request, "%s: %s\r\n", h.name, h.value ? h.value : "") >= 0;
        if (method == kPost) {
            c->contentLength = length;
            ok = ok && Buffer_Addsprintf(&c->request, "Content-Length: %d\r\n\r\n", length) >= 0 &&
                 (length == 0 || Buffer_AddBuffer(&c->request, body, uint32_t(length)) == 0);
        } else {
            if (ok && config->authType == SimpleHTTPClient_AuthType_Basic && config->userName[0]) {
                char value[SimpleHTTPAuth_MAX_VALUE];
                if (SimpleHTTPAuth_BuildBasic(config->userName, config->password, value, sizeof value) == 0)
                    ok = Buffer_Addsprintf(&c->request, "Authorization: %s\r\n", value) >= 0;
                explicit_bzero(value, sizeof value);
            }
            ok = ok && Buffer_AddBuffer(&c->request, "\r\n", 2) == 0;
            if (config->authType != SimpleHTTPClient_AuthType_None && config->userName[0]) {
                c->authType = config->authType;
                c->userName = Dup(config->userName);
                c->password = Dup(config->password);
                if (!c->userName || !c->password) ok = false;
            }
        }
    }
    if (!ok) {
        NLOG_ERR(kTag, "SimpleHTTPClient: Failed to create request buffer for %s request", name);
        Dispose(c);
        return -2;
    }
    return StartTask(c, config->url) == 0 ? 0 : -2;
}

int StartFile(const char* url, const char* filePath, uint64_t timeoutMs, SimpleHTTPClient_Callback callback,
              void* user, bool put)
{
    int cannotStart = put ? -2 : -1;
    char safe[SimpleHTTPClient_MAX_URL];
    if (!url || !filePath) return cannotStart;
    if (!UrlIsClean(url)) {
        NLOG_ERR(kTag, "SimpleHTTPClient: Refused UPLOAD request with a blank or line break in its URL: %s",
                 SimpleHTTPClient_SafeURL(url, safe, sizeof safe));
        return cannotStart;
    }
    SimpleHTTPClient* c = SimpleHTTPClient_Initiate(url, 1);
    if (!c) {
        NLOG_ERR(kTag, "SimpleHTTPClient: Failed to initiate UPLOAD request for URL: %s",
                 SimpleHTTPClient_SafeURL(url, safe, sizeof safe));
        return cannotStart;
    }
    c->callback = callback;
    c->user = user;
    c->timeout = timeoutMs ? timeoutMs : uint64_t(SimpleHTTPClient_DEFAULT_TIMEOUT);
    c->filePath = Dup(filePath);
    if (!c->filePath) {
        Dispose(c);
        return -2;
    }
    const char* path = filePath[0] == '/' ? Platform_Path(filePath) : filePath;
    int size = -1;
    if (File_Open(&c->file, path, "rb") == 0) size = File_GetSize(c->file);
    if (size < 0) {
        NLOG_ERR(kTag, "SimpleHTTPClient: Failed to open file (%i): %s", errno, filePath);
        if (c->file) fclose(c->file);
        c->file = nullptr;
        c->result = SimpleHTTPClient_Result_ReadFailed;
        c->state = kError;
    } else {
        c->contentLength = size;
        bool ok = AddRequestLine(c, put ? "PUT" : "POST") == 0 &&
                  Buffer_Addsprintf(&c->request, "Content-Length: %d\r\n\r\n", size) >= 0;
        if (!ok) {
            NLOG_ERR(kTag, "SimpleHTTPClient: Failed to create request buffer for UPLOAD request");
            Dispose(c);
            return -2;
        }
    }
    return StartTask(c, url) == 0 ? 0 : -2;
}

// ---- Sending ----

void Send(SimpleHTTPClient* c)
{
    if (c->request.unread > 0) {
        int r = c->transport.Write(c->transport.ctx, Buffer_GetReadPtr(&c->request), int(c->request.unread));
        if (r < 0) {
            Fail(c, c->sentAny ? SimpleHTTPClient_Result_WriteFailed : SimpleHTTPClient_Result_ConnectionFailed);
            return;
        }
        if (r == 0) return;
        c->sentAny = 1;
        Buffer_ForwardRead(&c->request, uint32_t(r));
        c->transferred += r;
        Touch(c);
        if (c->requestTotal == 0) Progress(c);
        return;
    }
    if (c->requestTotal > 0) {
        c->requestTotal = 0;
        c->transferred = 0;
    }
    if (c->mode == 1 && c->file) {
        // Exactly the announced length goes out, also when the file changed meanwhile.
        int left = c->contentLength - c->transferred;
        if (left > 0) {
            Buffer_Reset(&c->request);
            if (Buffer_ExpandTo(&c->request, kBodyRead) != 0) return Fail(c, SimpleHTTPClient_Result_OutOfMemory);
            int n = File_Read(c->file, c->request.writePtr, left < kBodyRead ? left : kBodyRead);
            if (n > 0) {
                Buffer_ForwardWrite(&c->request, uint32_t(n));
                return;
            }
            // A file that ended early leaves the server waiting for bytes that never come.
            return Fail(c, SimpleHTTPClient_Result_WriteFailed);
        }
        fclose(c->file);
        c->file = nullptr;
    }
    Buffer_Reset(&c->response);
    c->state = kHead;
}

// ---- The response head ----

// Finds "\r\n\r\n" among the bytes received, searching only where the newest bytes can
// complete it; the offset after it, or 0.
uint32_t HeadEnd(const Buffer* b, uint32_t from)
{
    const uint8_t* d = b->data;
    for (uint32_t i = from > 3 ? from - 3 : 0; i + 4 <= b->length; i++)
        if (d[i] == '\r' && d[i + 1] == '\n' && d[i + 2] == '\r' && d[i + 3] == '\n') return i + 4;
    return 0;
}

void ReadHead(SimpleHTTPClient* c)
{
    if (Buffer_ExpandTo(&c->response, c->response.length + kHeadRead + 1) != 0)
        return Fail(c, SimpleHTTPClient_Result_OutOfMemory);
    int r = TransportRead(c, c->response.writePtr, kHeadRead);
    if (r == 0) return;
    if (r < 0) return Fail(c, SimpleHTTPClient_Result_ReadFailed);  // also a close before the head ended
    uint32_t before = c->response.length;
    Buffer_ForwardWrite(&c->response, uint32_t(r));
    Touch(c);
    uint32_t end = HeadEnd(&c->response, before);
    if (end) {
        c->bodyStart = end;
        c->state = kParse;
    } else if (c->response.length > SimpleHTTPClient_MAX_HEAD) {
        Fail(c, SimpleHTTPClient_Result_HeadTooLarge);
    }
}

// "chunked" as the last coding of a Transfer-Encoding list ("gzip, chunked").
bool LastCodingIsChunked(const char* value)
{
    const char* last = strrchr(value, ',');
    last = last ? last + 1 : value;
    while (*last == ' ' || *last == '\t') last++;
    size_t n = strlen(last);
    while (n > 0 && (last[n - 1] == ' ' || last[n - 1] == '\t')) n--;
    return n == 7 && strncasecmp(last, "chunked", 7) == 0;
}

// A Content-Length of digits only, within an int: its value, else -1.
int ParseLength(const char* value)
{
    if (!*value) return -1;
    long long v = 0;
    for (const char* p = value; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return -1;
    }
    return int(v);
}

// An interim answer (100 Continue and the like) is dropped; the final head follows it.
void SkipInterim(SimpleHTTPClient* c)
{
    uint32_t left = c->response.length - c->bodyStart;
    memmove(c->response.data, c->response.data + c->bodyStart, left);
    Buffer_Reset(&c->response);
    Buffer_ForwardWrite(&c->response, left);
    c->bodyStart = HeadEnd(&c->response, 0);
    c->state = c->bodyStart ? kParse : kHead;
}

void ParseHead(SimpleHTTPClient* c)
{
    char* data = reinterpret_cast<char*>(c->response.data);
    // Reading the head left room for a terminator behind the bytes received.
    data[c->response.length] = 0;
    char* const headEnd = data + c->bodyStart;
    char* const base = data;
    // Status line: protocol, code, reason.
    char* blank = static_cast<char*>(memchr(data, ' ', size_t(headEnd - data)));
    char* lineEnd = static_cast<char*>(memmem(data, size_t(headEnd - data), "\r\n", 2));
    if (!blank || !lineEnd || blank > lineEnd) return Fail(c, SimpleHTTPClient_Result_InvalidHeader);
    int code = 0;
    char* second = blank + 1;
    for (; second < lineEnd && *second >= '0' && *second <= '9' && code < 1000; second++) code = code * 10 + (*second - '0');
    if (!SimpleHTTPClient_HTTPStatusValidateCode(code)) return Fail(c, SimpleHTTPClient_Result_InvalidCode);
    if (second >= lineEnd || *second != ' ') return Fail(c, SimpleHTTPClient_Result_InvalidHeader);
    if (code >= 100 && code < 200 && code != 101) return SkipInterim(c);
    c->result = code;
    c->httpStatus = code;
    *blank = 0;
    *lineEnd = 0;
    c->reason = uint32_t(second + 1 - base);

    bool haveLength = false, haveCoding = false, chunked = false;
    int length = 0;
    char* line = lineEnd + 2;
    while (line + 2 <= headEnd && !(line[0] == '\r' && line[1] == '\n')) {
        char* end = static_cast<char*>(memmem(line, size_t(headEnd - line), "\r\n", 2));
        char* colon = end ? static_cast<char*>(memchr(line, ':', size_t(end - line))) : nullptr;
        if (!colon || colon == line) break;
        *colon = 0;
        *end = 0;
        char* value = colon + 1;
        while (*value == ' ' || *value == '\t') value++;
        for (char* t = end - 1; t >= value && (*t == ' ' || *t == '\t'); t--) *t = 0;
        strToLower(line);
        if (c->headerCount < SimpleHTTPClient_MAX_HEADERS) {
            c->headers[c->headerCount++] = {uint32_t(line - base), uint32_t(value - base)};
            if (strcmp(line, "content-length") == 0) {
                int v = ParseLength(value);
                if (v < 0 || (haveLength && v != length)) return Fail(c, SimpleHTTPClient_Result_InvalidHeader);
                haveLength = true;
                length = v;
            } else if (strcmp(line, "transfer-encoding") == 0) {
                haveCoding = true;
                chunked = LastCodingIsChunked(value);
            }
        }
        line = end + 2;
    }

    c->response.readPtr = c->response.data + c->bodyStart;
    c->response.unread = c->response.length - c->bodyStart;
    c->transferred = 0;
    if (code < 200 || code == 204 || code == 304) c->framing = kNoBody;
    else if (haveCoding) c->framing = chunked ? kByChunks : kByClose;
    else if (haveLength) c->framing = kByLength;
    else c->framing = kByClose;
    c->chunked = c->framing == kByChunks;
    c->contentLength = c->framing == kByLength ? length : 0;
    // Bytes past the framed body are not the body.
    if (c->framing == kNoBody) Buffer_ReverseWrite(&c->response, c->response.unread);
    else if (c->framing == kByLength && c->response.unread > uint32_t(length))
        Buffer_ReverseWrite(&c->response, c->response.unread - uint32_t(length));
    if (!c->tmpPath) {
        if (c->framing == kByLength && length > SimpleHTTPClient_MAX_BODY)
            return Fail(c, SimpleHTTPClient_Result_BodyTooLarge);
        if (!c->chunked) c->transferred = int(c->response.unread);
    } else if (c->framing == kByLength && length > c->maxSize) {
        return Fail(c, SimpleHTTPClient_Result_BodyTooLarge);
    }
    if (c->tmpPath) c->state = kOpenFile;
    else c->state = c->chunked ? kBodyChunked : kBodyLength;
}

// ---- The body ----

// Moves body bytes to the file, or keeps them in memory within the cap. false: failed (set).
bool TakeBody(SimpleHTTPClient* c, const uint8_t* bytes, int n)
{
    if (c->file) {
        if (c->transferred + int64_t(n) > c->maxSize) {
            Fail(c, SimpleHTTPClient_Result_BodyTooLarge);
            return false;
        }
        if (File_WriteAll(c->file, bytes, n) != n) {
            Fail(c, SimpleHTTPClient_Result_FailedOnSave);
            return false;
        }
    } else {
        if (int64_t(c->response.length) - c->bodyStart + n > SimpleHTTPClient_MAX_BODY) {
            Fail(c, SimpleHTTPClient_Result_BodyTooLarge);
            return false;
        }
        if (Buffer_AddBuffer(&c->response, bytes, uint32_t(n)) != 0) {
            Fail(c, SimpleHTTPClient_Result_OutOfMemory);
            return false;
        }
    }
    c->transferred += n;
    return true;
}

bool CanRetryAuth(SimpleHTTPClient* c)
{
    if (c->httpStatus != 401 || c->retried || c->authType == SimpleHTTPClient_AuthType_None || !c->userName)
        return false;
    return true;
}

void BodyComplete(SimpleHTTPClient* c)
{
    if (c->file) {
        int synced = File_Sync(c->file);
        int closed = fclose(c->file);
        c->file = nullptr;
        if (synced != 0 || closed != 0) return Fail(c, SimpleHTTPClient_Result_FailedOnSave);
    } else if (Buffer_AddUInt8(&c->response, 0) == 0) {
        Buffer_ReverseWrite(&c->response, 1);  // the NUL stays behind the body, uncounted
    } else {
        return Fail(c, SimpleHTTPClient_Result_OutOfMemory);
    }
    if (c->httpStatus >= 200 && c->httpStatus <= 299) c->state = kCheck;
    else if (CanRetryAuth(c)) c->state = kRetry;
    else Fail(c, c->httpStatus);
}

void OpenFile(SimpleHTTPClient* c)
{
    if (File_Open(&c->file, c->tmpPath, "wb") != 0) {
        NLOG_ERR(kTag, "SimpleHTTPClient: Failed to open file (%i): %s", errno, c->filePath);
        return Fail(c, SimpleHTTPClient_Result_FailedOnSave);
    }
    c->state = c->chunked ? kBodyChunked : kBodyLength;
}

void BodyLength(SimpleHTTPClient* c)
{
    if (c->framing == kNoBody) return BodyComplete(c);
    if (c->file && c->response.unread > 0) {
        // The body bytes that came with the head; the head itself stays for the callback.
        int n = int(c->response.unread < uint32_t(kBodyRead) ? c->response.unread : uint32_t(kBodyRead));
        if (!TakeBody(c, Buffer_GetReadPtr(&c->response), n)) return;
        Buffer_ForwardRead(&c->response, uint32_t(n));
        Touch(c);
        return;
    }
    if (c->framing == kByLength && c->contentLength - c->transferred < 1) return BodyComplete(c);
    uint8_t* into;
    uint8_t scratch[kBodyRead];
    int room = kBodyRead;
    if (c->framing == kByLength && room > c->contentLength - c->transferred) room = c->contentLength - c->transferred;
    if (c->file) {
        into = scratch;
    } else {
        if (Buffer_ExpandTo(&c->response, c->response.length + uint32_t(room) + 1) != 0)
            return Fail(c, SimpleHTTPClient_Result_OutOfMemory);
        into = c->response.writePtr;
    }
    int r = TransportRead(c, into, room);
    if (r == 0) return;
    if (r == kClosed) {
        // Only a body framed by the close may end with it; any other is cut short.
        if (c->framing == kByClose) return BodyComplete(c);
        return Fail(c, SimpleHTTPClient_Result_ReadFailed);
    }
    if (r < 0) return Fail(c, SimpleHTTPClient_Result_ReadFailed);
    if (!c->file) {
        if (int64_t(c->response.length) - c->bodyStart + r > SimpleHTTPClient_MAX_BODY)
            return Fail(c, SimpleHTTPClient_Result_BodyTooLarge);
        Buffer_ForwardWrite(&c->response, uint32_t(r));
        c->transferred += r;
    } else if (!TakeBody(c, into, r)) {
        return;
    }
    Touch(c);
    Progress(c);
}

// A chunk-size line: hex digits, then optional blanks and ";extensions". The size, or -1.
int ParseChunkSize(const char* line, size_t n)
{
    size_t i = 0;
    long long v = 0;
    for (; i < n; i++) {
        char ch = line[i];
        int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                                                   : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (d < 0) break;
        v = v * 16 + d;
        if (v > SimpleHTTPClient_MAX_CHUNK) return -1;
    }
    if (i == 0) return -1;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i < n && line[i] != ';') return -1;
    return int(v);
}

void BodyChunked(SimpleHTTPClient* c)
{
    if (!c->chunk.data) {
        if (Buffer_Allocate(&c->chunk, 256, 1) != 0) return Fail(c, SimpleHTTPClient_Result_OutOfMemory);
        if (c->response.unread > 0 &&
            Buffer_AddBuffer(&c->chunk, Buffer_GetReadPtr(&c->response), c->response.unread) != 0)
            return Fail(c, SimpleHTTPClient_Result_OutOfMemory);
        Buffer_ReverseWrite(&c->response, c->response.unread);
        c->chunkState = 0;
        c->chunkSize = 0;
        c->chunkDone = 0;
    }
    if (Buffer_ExpandTo(&c->chunk, c->chunk.length + kBodyRead) != 0)
        return Fail(c, SimpleHTTPClient_Result_OutOfMemory);
    int r = TransportRead(c, c->chunk.writePtr, kBodyRead);
    if (r == kClosed) {
        if (c->chunk.unread == 0) return Fail(c, SimpleHTTPClient_Result_ReadFailed);  // ended before the last chunk
    } else if (r < 0) {
        return Fail(c, SimpleHTTPClient_Result_ReadFailed);
    } else if (r > 0) {
        Buffer_ForwardWrite(&c->chunk, uint32_t(r));
        Touch(c);
    }
    for (;;) {
        const char* at = reinterpret_cast<const char*>(Buffer_GetReadPtr(&c->chunk));
        uint32_t unread = c->chunk.unread;
        if (c->chunkState == 0) {
            const void* eol = memmem(at, unread, "\r\n", 2);
            if (!eol) {
                if (unread > SimpleHTTPClient_MAX_CHUNK_LINE) return Fail(c, SimpleHTTPClient_Result_InvalidChunk);
                break;
            }
            size_t n = size_t(static_cast<const char*>(eol) - at);
            int size = n <= SimpleHTTPClient_MAX_CHUNK_LINE ? ParseChunkSize(at, n) : -1;
            if (size < 0) return Fail(c, SimpleHTTPClient_Result_InvalidChunk);
            Buffer_ForwardRead(&c->chunk, uint32_t(n + 2));
            if (size == 0) return BodyComplete(c);
            c->chunkSize = size;
            c->chunkDone = 0;
            c->chunkState = 1;
        } else if (c->chunkState == 1) {
            int n = int(unread);
            if (n > c->chunkSize - c->chunkDone) n = c->chunkSize - c->chunkDone;
            if (n == 0) break;
            if (!TakeBody(c, Buffer_GetReadPtr(&c->chunk), n)) return;
            Buffer_ForwardRead(&c->chunk, uint32_t(n));
            c->chunkDone += n;
            if (c->chunkDone == c->chunkSize) c->chunkState = 2;
        } else {
            if (unread < 2) break;
            if (at[0] != '\r' || at[1] != '\n') return Fail(c, SimpleHTTPClient_Result_InvalidChunk);
            Buffer_ForwardRead(&c->chunk, 2);
            c->chunkState = 0;
        }
    }
    if (c->chunk.unread == 0) Buffer_Reset(&c->chunk);
    else if (c->chunk.readPtr != c->chunk.data) {
        // Keep the partial line or data at the front so that the buffer does not creep.
        uint32_t left = c->chunk.unread;
        memmove(c->chunk.data, c->chunk.readPtr, left);
        Buffer_Reset(&c->chunk);
        Buffer_ForwardWrite(&c->chunk, left);
    }
    if (r == kClosed) Fail(c, SimpleHTTPClient_Result_ReadFailed);
}

// ---- Finishing ----

void Check(SimpleHTTPClient* c)
{
    if (!c->tmpPath) {
        c->state = kDone;
        return;
    }
    static constexpr uint8_t kNone[16] = {};
    if (memcmp(c->md5, kNone, sizeof kNone) != 0) {
        int v = MD5_ValidateFile(c->tmpPath, c->md5);
        if (v == MD5_VALIDATE_UNHASHABLE) {
            NLOG_ERR(kTag, "SimpleHTTPClient: Failed to validate file integrity for %s", c->filePath);
            return Fail(c, SimpleHTTPClient_Result_FailedOnSave);
        }
        if (v != 1) {
            NLOG_ERR(kTag, "SimpleHTTPClient: MD5 of the download differs: %s", c->filePath);
            return Fail(c, SimpleHTTPClient_Result_FailedOnSave);
        }
    }
    // tmpPath is "<resolved target>.tmp".
    size_t n = strlen(c->tmpPath) - 4;
    c->tmpPath[n] = 0;
    char target[Platform_MAX_PATH + 1];
    snprintf(target, sizeof target, "%s", c->tmpPath);
    c->tmpPath[n] = '.';
    if (rename(c->tmpPath, target) != 0) {
        NLOG_ERR(kTag, "SimpleHTTPClient: Failed to move the download into place (%i): %s", errno, c->filePath);
        return Fail(c, SimpleHTTPClient_Result_FailedOnSave);
    }
    WAllocator_Free(c->tmpPath);
    c->tmpPath = nullptr;
    if (File_SyncFolderOf(target) != 0) {
        NLOG_ERR(kTag, "SimpleHTTPClient: Failed to sync the folder of %s", c->filePath);
        return Fail(c, SimpleHTTPClient_Result_FailedOnSave);
    }
    c->state = kDone;
}

// The challenge to answer: for Auto the first that names Digest, else the first of all.
const char* Challenge(const SimpleHTTPClient* c, bool preferDigest)
{
    const char* first = nullptr;
    const char* base = reinterpret_cast<const char*>(c->response.data);
    for (int i = 0; i < c->headerCount; i++) {
        if (strcmp(base + c->headers[i].name, "www-authenticate") != 0) continue;
        const char* v = base + c->headers[i].value;
        if (!first) first = v;
        if (preferDigest && SimpleHTTPAuth_IsDigest(v)) return v;
    }
    return first;
}

void Retry(SimpleHTTPClient* c)
{
    char target[1024];
    int n = snprintf(target, sizeof target, "/%s%s%s", c->url.path ? c->url.path : "", c->url.query ? "?" : "",
                     c->url.query ? c->url.query : "");
    if (n < 0 || n >= int(sizeof target)) return Fail(c, SimpleHTTPClient_Result_InvalidHeader);
    bool autoType = c->authType == SimpleHTTPClient_AuthType_Auto;
    bool asked = c->authType == SimpleHTTPClient_AuthType_Challenge;
    const char* challenge = Challenge(c, autoType || asked);
    bool digest = challenge && SimpleHTTPAuth_IsDigest(challenge) &&
                  (c->authType == SimpleHTTPClient_AuthType_Digest || autoType || asked);
    if (!digest && c->authType == SimpleHTTPClient_AuthType_Digest) return Fail(c, c->httpStatus);
    if (!digest && asked && !(challenge && strncasecmp(challenge, "Basic", 5) == 0 &&
                              (challenge[5] == 0 || challenge[5] == ' '))) {
        NLOG_WRN(kTag, "SimpleHTTPClient: A 401 without a Basic or Digest challenge; no credentials sent");
        return Fail(c, c->httpStatus);
    }
    if (!digest && autoType && !c->tls) {
        // A password never crosses plain http in the clear unless Basic was chosen outright.
        NLOG_WRN(kTag, "SimpleHTTPClient: Not answering a Basic challenge over plain http");
        return Fail(c, c->httpStatus);
    }
    char value[SimpleHTTPAuth_MAX_VALUE];
    int r = digest ? SimpleHTTPAuth_BuildDigest(c->userName, c->password, "GET", target, challenge, 1, value,
                                                sizeof value)
                   : SimpleHTTPAuth_BuildBasic(c->userName, c->password, value, sizeof value);
    if (r == -5) {
        NLOG_ERR(kTag, "SimpleHTTPClient: The server asks for a Digest algorithm other than MD5 and SHA-256; no credentials sent");
        return Fail(c, SimpleHTTPClient_Result_InvalidHeader);
    }
    if (r != 0) {
        NLOG_ERR(kTag, "SimpleHTTPClient: Failed to build auth header (%i)", r);
        return Fail(c, SimpleHTTPClient_Result_InvalidHeader);
    }
    DropTransport(c);
    if (MakeTransport(c) != 0) {
        explicit_bzero(value, sizeof value);
        return Fail(c, SimpleHTTPClient_Result_ConnectionFailed);
    }
    Buffer_Reset(&c->request);
    Buffer_Reset(&c->response);
    Buffer_Free(&c->chunk);
    memset(c->headers, 0, sizeof c->headers);
    c->headerCount = 0;
    c->retried = 1;
    c->contentLength = c->transferred = c->requestTotal = 0;
    c->chunked = 0;
    c->sentAny = 0;
    c->reason = c->bodyStart = 0;
    c->httpStatus = 0;
    c->result = 0;
    char host[300];
    HostField(c, host, sizeof host);
    r = Buffer_Addsprintf(&c->request, "GET %s HTTP/1.1\r\nHost: %s\r\nAuthorization: %s\r\n\r\n", target, host, value);
    explicit_bzero(value, sizeof value);
    if (r < 0) return Fail(c, SimpleHTTPClient_Result_OutOfMemory);
    Touch(c);
    c->state = kPrepare;
}

}  // namespace

int SimpleHTTPClient_ReadResponse(SimpleHTTPClient* c)
{
    if (c->state == kStart) c->state = kHead;
    switch (c->state) {
    case kHead: ReadHead(c); break;
    case kParse: ParseHead(c); break;
    case kOpenFile: OpenFile(c); break;
    case kBodyLength: BodyLength(c); break;
    case kBodyChunked: BodyChunked(c); break;
    default: break;
    }
    if (c->state == kError) return -1;
    if (c->state == kCheck || c->state == kRetry) return 1;
    return 0;
}

namespace {

void SimpleHTTPClient_TaskFunc(StateMachineTask* task, uint64_t now)
{
    auto* c = static_cast<SimpleHTTPClient*>(task->user);
    if (c->state != kDone && c->state != kError && c->state != kDispose && now >= c->lastActivity + c->timeout)
        Fail(c, SimpleHTTPClient_Result_Timeout);
    switch (c->state) {
    case kStart: c->state = kPrepare; break;
    case kPrepare:
        c->requestTotal = int(c->request.unread);
        c->state = kConnect;
        break;
    case kConnect: {
        int r = c->transport.Connect(c->transport.ctx);
        if (r == 0) c->state = kConnected;
        else if (r != 2) Fail(c, SimpleHTTPClient_Result_ConnectionFailed);
        break;
    }
    case kConnected: c->state = kSend; break;
    case kSend: Send(c); break;
    case kHead:
    case kParse:
    case kOpenFile:
    case kBodyLength:
    case kBodyChunked: SimpleHTTPClient_ReadResponse(c); break;
    case kCheck: Check(c); break;
    case kDone:
        c->state = kDispose;
        if (c->callback) c->callback(c->user, SimpleHTTPClient_Event_Done, c);
        break;
    case kError: {
        char safe[SimpleHTTPClient_MAX_URL];
        NLOG(c->quiet ? NLog_DBG : NLog_ERR, kTag, "SimpleHTTPClient: Error occurred: %i (%s) %s", c->result,
             SimpleHTTPClient_GetErrorString(c), SafeParsedURL(c, safe, sizeof safe));
        c->state = kDispose;
        if (c->callback) c->callback(c->user, SimpleHTTPClient_Event_Error, c);
        break;
    }
    case kDispose: Dispose(c); break;
    case kRetry: Retry(c); break;
    default: Fail(c, SimpleHTTPClient_Result_InvalidHeader); break;
    }
}

}  // namespace

// ---- Public ----

int SimpleHTTPClient_Config_AddHeader(SimpleHTTPClient_Config* config, const char* name, const char* value)
{
    for (SimpleHTTPClient_Header& h : config->headers) {
        if (h.name) continue;
        h.name = Dup(name);
        h.value = Dup(value);
        if (!h.name || !h.value) {
            WAllocator_Free(h.name);
            WAllocator_Free(h.value);
            h.name = h.value = nullptr;
            return -1;
        }
        return 0;
    }
    return -2;
}

int SimpleHTTPClient_GET(SimpleHTTPClient_Config* config) { return Start(config, kGet, nullptr, 0); }
int SimpleHTTPClient_DOWNLOAD(SimpleHTTPClient_Config* config) { return Start(config, kDownload, nullptr, 0); }
int SimpleHTTPClient_POST(SimpleHTTPClient_Config* config, const char* body, int length)
{
    return Start(config, kPost, body, length);
}
int SimpleHTTPClient_PUT(const char* url, const char* filePath, uint64_t timeoutMs, SimpleHTTPClient_Callback callback,
                         void* user)
{
    return StartFile(url, filePath, timeoutMs, callback, user, true);
}
int SimpleHTTPClient_UPLOAD(const char* url, const char* filePath, uint64_t timeoutMs,
                            SimpleHTTPClient_Callback callback, void* user)
{
    return StartFile(url, filePath, timeoutMs, callback, user, false);
}

void SimpleHTTPClient_DisposeAll()
{
    while (g_Running.count > 0) Dispose(static_cast<SimpleHTTPClient*>(LinkedList_GetFirst(&g_Running)));
    LinkedList_Dispose(&g_Running);
}

int SimpleHTTPClient_CancelByUser(void* user)
{
    if (!user) return 0;
    int ended = 0;
    for (LinkedListNode* n = g_Running.first; n;) {
        auto* c = static_cast<SimpleHTTPClient*>(n->item);
        n = n->next;
        if (c->user != user) continue;
        Dispose(c);
        ended++;
    }
    return ended;
}

int SimpleHTTPClient_GetCode(const SimpleHTTPClient* c) { return c ? c->httpStatus : 0; }

const char* SimpleHTTPClient_GetHeader(const SimpleHTTPClient* c, const char* name)
{
    if (!c || !name) return nullptr;
    char lower[64];
    snprintf(lower, sizeof lower, "%s", name);
    strToLower(lower);
    const char* base = reinterpret_cast<const char*>(c->response.data);
    for (int i = 0; i < c->headerCount; i++)
        if (strcmp(base + c->headers[i].name, lower) == 0) return base + c->headers[i].value;
    return nullptr;
}

const char* SimpleHTTPClient_GetReason(const SimpleHTTPClient* c)
{
    return c && c->reason ? reinterpret_cast<const char*>(c->response.data) + c->reason : "";
}

const char* SimpleHTTPClient_GetBody(const SimpleHTTPClient* c, uint32_t* length)
{
    if (length) *length = c ? c->response.unread : 0;
    return c && c->response.readPtr ? reinterpret_cast<const char*>(c->response.readPtr) : "";
}

const char* SimpleHTTPClient_SafeURL(const char* url, char* out, int size)
{
    if (size <= 0) return out;
    out[0] = 0;
    if (!url) return out;
    const char* scheme = strstr(url, "://");
    const char* authority = scheme ? scheme + 3 : url;
    const char* end = authority + strcspn(authority, "/?#");
    const char* at = static_cast<const char*>(memchr(authority, '@', size_t(end - authority)));
    const char* host = at ? at + 1 : authority;
    const char* path = end;
    size_t pathLength = strcspn(path, "?#");
    snprintf(out, size_t(size), "%.*s%.*s%.*s", scheme ? int(authority - url) : 0, url, int(end - host), host,
             int(pathLength), path);
    // A caller's text may carry anything: keep the log line one clean line.
    for (char* p = out; *p; p++)
        if (static_cast<unsigned char>(*p) < ' ') *p = '?';
    return out;
}
