#include "Libs/yuarel.h"

#include <cstring>

#include "Libs/StringHelper.h"
#include "Libs/WAllocator.h"

enum { kMinimumUrlLength = 9, kMaxPort = 65535 };

// Cuts text at the first c; the text after it, or null when c is absent.
static char* CutAt(char* text, char c)
{
    char* mark = strchr(text, c);
    if (!mark) return nullptr;
    *mark = 0;
    return mark + 1;
}

// Decimal digits only, 1..65535; -1 otherwise.
static int ParsePort(const char* text)
{
    if (!*text) return -1;
    int port = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        port = port * 10 + (*p - '0');
        if (port > kMaxPort) return -1;
    }
    return port;
}

int yuarel_parse(yuarel* url, char* text)
{
    if (!url || !text) return -1;
    url->fragment = CutAt(text, '#');
    url->query = CutAt(text, '?');

    if (text[0] == '/') {
        url->path = text + 1;
        return 0;
    }

    char* colon = strchr(text, ':');
    if (!colon || colon == text || colon[1] != '/' || colon[2] != '/') return -1;
    *colon = 0;
    url->scheme = text;
    char* host = colon + 3;
    if (!*host) return -1;

    url->path = CutAt(host, '/');

    char* at = strchr(host, '@');
    if (at) {
        *at = 0;
        if (!*host) return -1;
        char* password = CutAt(host, ':');
        if (!password) return -1;
        url->username = host;
        url->password = password;
        host = at + 1;
    }

    char* portText = CutAt(host, ':');
    if (portText) {
        int port = ParsePort(portText);
        if (port < 0) return -1;
        url->port = port;
    }
    if (!*host) return -1;
    url->host = host;
    return 0;
}

int yuarel_init(yuarel* url, const char* text)
{
    if (!url) return -1;
    memset(url, 0, sizeof(*url));
    if (!text) return -1;
    if (strlen(text) < kMinimumUrlLength) return -2;
    url->url = strdup_(text);
    if (!url->url) return -3;
    if (yuarel_parse(url, url->url) != 0) {
        yuarel_dispose(url);
        return -4;
    }
    if (url->port == 0) url->port = (url->scheme && strcmp(url->scheme, "https") == 0) ? 443 : 80;
    return 0;
}

void yuarel_dispose(yuarel* url)
{
    if (!url) return;
    WAllocator_Free(url->url);
    memset(url, 0, sizeof(*url));
}

int yuarel_split_path(char* path, char** parts, int max)
{
    if (!path || !*path) return -1;
    int count = 0;
    char* p = path;
    while (*p && count < max) {
        while (*p == '/') p++;
        if (!*p) break;
        parts[count++] = p;
        char* slash = strchr(p, '/');
        if (!slash) break;
        *slash = 0;
        p = slash + 1;
    }
    return count;
}

int yuarel_parse_query(char* query, char delimiter, yuarel_param* params, int max)
{
    if (!query || !*query) return -1;
    int count = 0;
    char* p = query;
    while (p && count < max) {
        char* next = CutAt(p, delimiter);
        params[count].key = p;
        params[count].val = CutAt(p, '=');
        count++;
        p = next;
    }
    return count;
}
