// Libs/yuarel.h
// URL splitter for the web client and the cloud file transfer: cuts a URL text in place into
// scheme, credentials, host, port, path, query and fragment.
#pragma once

struct yuarel {
    char* scheme;    // "https"; null for a relative URL
    char* username;  // null without credentials
    char* password;
    char* host;
    int port;        // 0 when the text names none (yuarel_init then fills 443 or 80)
    char* path;      // without its leading slash; null when absent
    char* query;     // the text after '?', null when absent
    char* fragment;  // the text after '#', null when absent
    char* url;       // yuarel_init's own copy of the text, into which the fields point
};

struct yuarel_param {
    char* key;
    char* val;  // null when the pair has no '='
};

// Zeroes the record, keeps an owned copy of the text and parses it; without a port, 443 for
// "https" and 80 otherwise. 0; -1 null text; -2 shorter than 9 characters; -3 out of memory;
// -4 not a valid URL (the copy is freed again).
int yuarel_init(yuarel* url, const char* text);
// Parses text (cut in place; the fields point into it). A text starting with '/' is relative
// and gives only a path. 0, or -1 not a valid URL: scheme not followed by "://", empty host,
// empty or colon-less credentials, empty port, or a port that is not a number up to 65535.
int yuarel_parse(yuarel* url, char* text);
void yuarel_dispose(yuarel* url);  // frees the owned copy; the other fields become null

// Splits a path at every slash (empty parts skipped) into at most max parts; the count, or -1
// for a null or empty path.
int yuarel_split_path(char* path, char** parts, int max);
// Splits a query at delimiter into at most max pairs, each cut at its first '='; the count, or
// -1 for a null or empty query.
int yuarel_parse_query(char* query, char delimiter, yuarel_param* params, int max);
