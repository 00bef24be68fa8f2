// Libs/Tulo_DNSClient.h
// The non-blocking resolver of host names to IPv4 addresses: a 16-entry cache, A queries over
// UDP to one configured server, and the task "Tulo_DNSClient" that reads the answers. Callers ask
// again on a later pass while the answer is Pending; nothing here ever waits.
#pragma once
#include <netinet/in.h>

#include <cstdint>

struct StateMachineTask;

enum {
    Tulo_DNSClient_ENTRIES = 16,
    Tulo_DNSClient_QUERY_TIMEOUT_MS = 10000,  // a query unanswered this long is given up
    Tulo_DNSClient_FAILED_HOLD_MS = 10000,    // a failed entry is kept this long, then freed
    Tulo_DNSClient_MIN_TTL_S = 10,
    Tulo_DNSClient_POLL_MS = 100,             // at most one datagram read per poll
    Tulo_DNSClient_MAX_NAME = 255,            // name texts, queried or parsed
    Tulo_DNSClient_MAX_DATA = 258,            // answer data held while parsing
    Tulo_DNSClient_DEFAULT_PORT = 53,
};

// The public resolver used when no "dns-server" setting is given.
inline constexpr const char* Tulo_DNSClient_DEFAULT_SERVER = "9.9.9.9";

enum Tulo_DNSClient_Result {
    Tulo_DNSClient_Result_Pending = 1,   // a query is out; ask again later
    Tulo_DNSClient_Result_Resolved = 2,  // the address is given
    Tulo_DNSClient_Result_Stale = 3,     // the previous address is given while a new query runs
    Tulo_DNSClient_Result_Failed = 4,
};

enum Tulo_DNSClient_EntryState {
    Tulo_DNSClient_EntryState_New = 0,       // created, query not yet sent
    Tulo_DNSClient_EntryState_Pending = 1,   // query sent
    Tulo_DNSClient_EntryState_Resolved = 2,
    Tulo_DNSClient_EntryState_Failed = 4,
};

struct Tulo_DNSClientEntry {
    uint8_t stale;    // 1 while the previous address is served because a refresh went unanswered
    char* host;       // owned copy of the name; null = free entry
    int state;        // Tulo_DNSClient_EntryState
    uint16_t queryId; // id of the last query sent (random per query)
    uint64_t time;    // monotonic ms: query sent, answer received, or query given up
    int32_t ttl;      // seconds, at least 10
    uint32_t address; // IPv4, host order; 0 = none known
};

struct Tulo_DNSClient {
    uint32_t serverAddress;        // IPv4, host order
    uint16_t serverPort;
    int socket;                    // unconnected non-blocking UDP socket
    sockaddr_in server;            // destination of every query; answers must come from it
    StateMachineTask* task;        // "Tulo_DNSClient"
    uint64_t nextPoll;             // monotonic ms; 0 at start
    Tulo_DNSClientEntry entries[Tulo_DNSClient_ENTRIES];
};

extern Tulo_DNSClient* g_Tulo_DNSClient;

// Creates the one resolver: 0, 1 it exists already, -1 no memory, -2 socket failed, -3 task
// not created.
int  Tulo_DNSClient_Initialize(uint32_t serverAddress, uint16_t port);
// "localhost" and dotted IPv4 texts resolve at once without a query. The address is written
// only with Resolved and Stale. Failed also without a resolver.
Tulo_DNSClient_Result Tulo_DNSClient_Resolve(const char* host, uint32_t* address);
void Tulo_DNSClient_Dispose();
// The task function: reads at most one answer per 100 ms and sweeps the entries.
void Tulo_DNSClient_Work(StateMachineTask* task, uint64_t now);

// The query datagram for host with that id: its length, or -1 when the name cannot be put on
// the wire (over 254 characters, an empty label or one over 63 characters, too small a buffer).
int  Tulo_DNSClient_BuildQuery(const char* host, uint16_t id, uint8_t* out, int capacity);

// What one answer datagram says about one query.
struct Tulo_DNSClient_Answer {
    uint16_t id;
    int rcode;          // response code of the header
    char name[Tulo_DNSClient_MAX_NAME + 1];  // the (first) question's name
    uint8_t hasA;       // an A record with 4 bytes of data was found among the answers
    uint32_t address;   // host order
    int32_t ttl;        // as read
    uint16_t badALength;  // with no A record of 4 bytes: the data length of the first A record (0 none)
};
// Parses a response datagram: 0 parsed, -1 not a response or malformed (any read outside the
// datagram, a forward or looping compression pointer, a name over 255 characters).
int  Tulo_DNSClient_ParseResponse(const uint8_t* bytes, int length, Tulo_DNSClient_Answer* out);
