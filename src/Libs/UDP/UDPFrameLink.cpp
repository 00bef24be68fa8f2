#include "Libs/UDP/UDPFrameLink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/WAllocator.h"

namespace {

// What tells the two links apart.
struct Kind {
    const char* name;  // task name and log tag
    bool multicast;
    uint64_t retryMs;
    bool logEmptyDatagram;
};
constexpr Kind kMulticast = {"UDPMulticast", true, UDPMulticast_RETRY_MS, true};
constexpr Kind kBroadcast = {"UDPBroadcast", false, UDPBroadcast_RETRY_MS, false};

void CloseSocket(int* fd)
{
    if (*fd < 0) return;
    StateMachineWorker_UnwatchFD(*fd);
    shutdown(*fd, SHUT_RDWR);
    close(*fd);
    *fd = -1;
}

void CloseBoth(UDPFrameLink* l)
{
    CloseSocket(&l->rxSocket);
    CloseSocket(&l->txSocket);
    l->txPort = 0;
    vUzuLink_ResetBuffer(&l->tx);
}

int Fail(UDPFrameLink* l, int stage)
{
    l->errorStage = stage;
    l->errorNumber = errno;
    return UDPFrameLink_State_Error;
}

int NewSocket()
{
    return socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
}

int OpenReceive(UDPFrameLink* l, const Kind& k)
{
    if (l->rxSocket >= 0) return UDPFrameLink_State_Close;
    l->rxSocket = NewSocket();
    if (l->rxSocket < 0) return Fail(l, UDPFrameLink_Error_ReceiveSocket);
    int on = 1;
    // Several links (and programs) of one host share the port: each hears every datagram.
    if (setsockopt(l->rxSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return Fail(l, UDPFrameLink_Error_ReceiveOption);
    if (!k.multicast && setsockopt(l->rxSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return Fail(l, UDPFrameLink_Error_ReceiveOption);
    if (bind(l->rxSocket, (const sockaddr*)&l->bindAddress, l->bindLength) != 0) return Fail(l, UDPFrameLink_Error_Bind);
    if (k.multicast) {
        ip_mreq m{};
        m.imr_multiaddr = l->destination.sin_addr;
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(l->rxSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
            return Fail(l, UDPFrameLink_Error_JoinGroup);
    }
    StateMachineWorker_WatchFD(l->rxSocket);
    return UDPFrameLink_State_OpenSend;
}

int OpenSend(UDPFrameLink* l, const Kind& k)
{
    if (l->txSocket >= 0) return UDPFrameLink_State_Close;
    l->txSocket = NewSocket();
    if (l->txSocket < 0) return Fail(l, UDPFrameLink_Error_SendSocket);
    int on = 1;
    if (k.multicast) {
        setsockopt(l->txSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    } else if (setsockopt(l->txSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        return Fail(l, UDPFrameLink_Error_SendSocket);
    }
    // Bound at once to a port of its own, so that its datagrams can be told apart when they
    // come back.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t n = sizeof any;
    if (bind(l->txSocket, (const sockaddr*)&any, sizeof any) == 0 && getsockname(l->txSocket, (sockaddr*)&any, &n) == 0)
        l->txPort = any.sin_port;
    return UDPFrameLink_State_Receive;
}

void ScanOwnAddresses(UDPFrameLink* l, uint64_t now)
{
    l->ownScanAt = now;
    l->ownCount = 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs* i = list; i && l->ownCount < UDPFrameLink_OWN_ADDRESSES; i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            l->ownAddresses[l->ownCount++] = ((const sockaddr_in*)i->ifa_addr)->sin_addr.s_addr;
    }
    freeifaddrs(list);
}

bool Known(const UDPFrameLink* l, in_addr a)
{
    if ((ntohl(a.s_addr) >> 24) == 127) return true;
    for (uint32_t i = 0; i < l->ownCount; i++)
        if (l->ownAddresses[i] == a.s_addr) return true;
    return false;
}

// Only datagrams from the send socket's port are looked at: the addresses are read again when
// such a one comes from an address not known yet (at most once a second).
bool IsOwn(UDPFrameLink* l, const sockaddr_in& from, uint64_t now)
{
    if (!l->txPort || from.sin_port != l->txPort) return false;
    if (Known(l, from.sin_addr)) return true;
    if (l->ownScanAt != 0 && now < l->ownScanAt + 1000) return false;
    ScanOwnAddresses(l, now ? now : 1);
    return Known(l, from.sin_addr);
}

void Refuse(UDPFrameLink* l, const Kind& k, uint64_t now, const char* format, int value = 0)
{
    l->droppedDatagrams++;
    if (NLog_Throttle_Allow(&l->logThrottle, now, UDPFrameLink_LOG_THROTTLE_MS, nullptr))
        NLOG_ERR(k.name, format, value);
}

void Receive(UDPFrameLink* l, const Kind& k, uint64_t now)
{
    uint8_t frame[vUzuLink_MAX_FRAME];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC gives the datagram's real size, so that an oversized one is not read as a
    // frame cut to fit.
    ssize_t n = recvfrom(l->rxSocket, frame, sizeof frame, MSG_TRUNC, (sockaddr*)&from, &fromLength);
    if (n < 0) return;
    if (IsOwn(l, from, now)) {
        l->ownDatagrams++;
        return;
    }
    if (n == 0 && !k.logEmptyDatagram) return;
    if (n < vUzuLink_HEADER_SIZE) return Refuse(l, k, now, "Read size error (%i)!", (int)n);
    if (frame[0] != vUzuLink_FrameType_DATA) return Refuse(l, k, now, "Preamble error!");
    uint16_t length = 0;
    int count = n > vUzuLink_MAX_FRAME ? vUzuLink_MAX_FRAME + 1 : (int)n;
    switch (vUzuFrame_Check(frame, count, &length)) {
    case 1: break;
    case -1: return Refuse(l, k, now, "CRC_HEADER ERROR!");
    case -2: return Refuse(l, k, now, "CRC_BODY ERROR!");
    default: return Refuse(l, k, now, "Size error!");
    }
    if (!l->upper.MessageReceived) return;
    ComMessage m;
    ComMessage_Clear(&m);
    Buffer_Set(&m.body, frame + vUzuLink_HEADER_SIZE, length);
    Buffer_ForwardWrite(&m.body, length);
    l->upper.MessageReceived(l->upper.user, &m, now);
}

// 0 go on; 1 the link must reopen (a short send).
int Send(UDPFrameLink* l, const Kind& k, uint64_t now)
{
    vUzuLinkBuffer& tx = l->tx;
    if (!tx.ready) {
        if (!l->upper.NextMessage) return 0;
        vUzuLink_ResetBuffer(&tx);
        ComMessage m;
        ComMessage_Clear(&m);
        m.proto = ComMessage_ProtoType_VUZU;
        Buffer_Set(&m.body, tx.frame + vUzuLink_HEADER_SIZE, vUzuLink_MAX_PAYLOAD);
        if (l->upper.NextMessage(l->upper.user, &m, now) != 1) return 0;
        tx.length = (uint16_t)m.body.length;
        vUzuLink_PrepareBuffer(&tx, vUzuLink_FrameType_DATA);
    }
    ssize_t sent = sendto(l->txSocket, tx.frame, tx.length, MSG_NOSIGNAL, (const sockaddr*)&l->destination,
                          l->destinationLength);
    if (sent < 0) {
        // A full socket keeps the frame for the next send step; any other failure loses it,
        // which is counted and logged.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
        int e = errno;
        l->sendFailures++;
        vUzuLink_ResetBuffer(&tx);
        if (NLog_Throttle_Allow(&l->logThrottle, now, UDPFrameLink_LOG_THROTTLE_MS, nullptr))
            NLOG_ERR(k.name, "sendto failed: %s (%u frames lost)", strerror(e), (unsigned)l->sendFailures);
        return 0;
    }
    bool whole = sent == (ssize_t)tx.length;
    vUzuLink_ResetBuffer(&tx);
    StateMachineWorker_NoteTraffic();
    return whole ? 0 : 1;
}

void Work(UDPFrameLink* l, const Kind& k, uint64_t now)
{
    switch (l->state) {
    case UDPFrameLink_State_Start: l->state = UDPFrameLink_State_OpenReceive; break;
    case UDPFrameLink_State_OpenReceive: l->state = OpenReceive(l, k); break;
    case UDPFrameLink_State_OpenSend: l->state = OpenSend(l, k); break;
    case UDPFrameLink_State_Receive:
        Receive(l, k, now);
        l->state = UDPFrameLink_State_Send;
        break;
    case UDPFrameLink_State_Send:
        if (Send(l, k, now) != 0) {
            l->errorStage = 0;
            l->errorNumber = EMSGSIZE;
            l->state = UDPFrameLink_State_Error;
        } else {
            l->state = UDPFrameLink_State_Receive;
        }
        break;
    case UDPFrameLink_State_Wait:
        if (now >= l->retryTime) l->state = UDPFrameLink_State_Close;
        break;
    case UDPFrameLink_State_Close:
        CloseBoth(l);
        l->state = UDPFrameLink_State_Start;
        break;
    default:  // Error, and any value that is not a state
        NLOG_ERR(k.name, "%s_State_Error: %i (%s)", k.name, l->errorStage, strerror(l->errorNumber));
        l->retryTime = now + k.retryMs;
        l->state = UDPFrameLink_State_Wait;
        break;
    }
}

void TaskMulticast(StateMachineTask* t, uint64_t now) { Work((UDPFrameLink*)t->user, kMulticast, now); }
void TaskBroadcast(StateMachineTask* t, uint64_t now) { Work((UDPFrameLink*)t->user, kBroadcast, now); }

template <typename Link>
int Create(const Kind& k, const char* text, uint32_t bindAddress, uint32_t destination, uint16_t port, Link** out)
{
    auto* l = static_cast<Link*>(WAllocator_Alloc(sizeof(Link)));
    if (!l) return -1;
    memset((void*)l, 0, sizeof(Link));
    l->state = UDPFrameLink_State_Start;
    l->port = port;
    l->rxSocket = l->txSocket = -1;
    l->bindAddress.sin_family = AF_INET;
    l->bindAddress.sin_addr.s_addr = bindAddress;
    l->bindAddress.sin_port = htons(port);
    l->bindLength = sizeof l->bindAddress;
    l->destination.sin_family = AF_INET;
    l->destination.sin_addr.s_addr = destination;
    l->destination.sin_port = htons(port);
    l->destinationLength = sizeof l->destination;
    l->tx.enabled = 1;
    if (wString_Initialize(&l->address, 16) != 0 || wString_Set(&l->address, text ? text : "") != 0) {
        wString_Dispose(&l->address);
        WAllocator_Free(l);
        return -1;
    }
    l->task = StateMachineWorker_CreateTask(l, k.multicast ? TaskMulticast : TaskBroadcast, k.name, nullptr);
    if (!l->task) {
        wString_Dispose(&l->address);
        WAllocator_Free(l);
        return -1;
    }
    *out = l;
    return 0;
}

template <typename Link>
void Destroy(Link** link)
{
    if (!link || !*link) return;
    Link* l = *link;
    CloseBoth(l);
    StateMachineWorker_DeleteTask(l->task);
    wString_Dispose(&l->address);
    WAllocator_Free(l);
    *link = nullptr;
}

int GetMaxSize(void* link, const ComMessage* message)
{
    const UDPFrameLink* l = (const UDPFrameLink*)link;
    if (l && l->lower.GetMaxSize) return l->lower.GetMaxSize(l->lower.user, message);
    return UDPFrameLink_MAX_SIZE;
}

}  // namespace

int UDPMulticast_InitializePtr(const char* group, uint16_t port, UDPMulticast** out)
{
    in_addr a{};
    if (!out || !group || inet_pton(AF_INET, group, &a) != 1) return -2;
    if ((ntohl(a.s_addr) >> 28) != 0xE) return -2;  // not in 224.0.0.0/4
    return Create(kMulticast, group, htonl(INADDR_ANY), a.s_addr, port, out);
}

int UDPBroadcast_InitializePtr(const char* text, uint16_t port, UDPBroadcast** out)
{
    if (!out) return -1;
    return Create(kBroadcast, text, htonl(INADDR_BROADCAST), htonl(INADDR_BROADCAST), port, out);
}

int UDPMulticast_GetMaxSize(void* link, const ComMessage* message) { return GetMaxSize(link, message); }
int UDPBroadcast_GetMaxSize(void* link, const ComMessage* message) { return GetMaxSize(link, message); }

void UDPMulticast_Work(UDPMulticast* link, uint64_t now)
{
    if (link) Work(link, kMulticast, now);
}
void UDPBroadcast_Work(UDPBroadcast* link, uint64_t now)
{
    if (link) Work(link, kBroadcast, now);
}

void UDPMulticast_DisposePtr(UDPMulticast** link) { Destroy(link); }
void UDPBroadcast_DisposePtr(UDPBroadcast** link) { Destroy(link); }
