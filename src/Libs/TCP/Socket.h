// Libs/TCP/Socket.h
// A non-blocking socket handle: descriptor, state and peer address, with reads and writes that
// turn "would block" into 0 and never raise SIGPIPE. Every descriptor is close-on-exec, TCP
// sends go out at once (no Nagle), and the main loop watches each open socket for input.
#pragma once
#include <sys/socket.h>

#include <cstdint>

enum Socket_State {
    Socket_State_Error = -1,      // a read or write failed
    Socket_State_Closed = 0,
    Socket_State_Connecting = 1,  // a non-blocking connect was started
    Socket_State_Open = 2,
};

enum { Socket_MAX_ADDRESS = 128, Socket_PEER_TEXT = 128 };

struct Socket {
    int fd;                                // -1 when closed
    int state;                             // Socket_State
    uint8_t peer[Socket_MAX_ADDRESS];      // socket address of the peer, zero-filled
    socklen_t peerLength;                  // 0 when none
    uint8_t watched;  // the main loop watches fd for input
    uint8_t drained;  // watched, and the last read found nothing: the next read waits for new input
    uint32_t drainedAt;  // StateMachineWorker_InputLooks when it was found empty
};

int Socket_SetNonBlocking(int fd);  // 0, -1 fcntl failed
// existingFd: adopted as is (state open, no peer). Otherwise a new socket, non-blocking, with
// the connect to peer started when a peer of 1..128 bytes is given (state connecting). 0, -1
// socket failed.
int Socket_InitializeAddr(Socket* s, int family, int type, int protocol, const sockaddr* peer, socklen_t length,
                          const int* existingFd);
int Socket_InitializeAddrPtr(int family, int type, int protocol, const sockaddr* peer, socklen_t length,
                             const int* existingFd, Socket** out);  // 0, -1 no memory, -2 failed
// IPv4 address and port in host order.
int Socket_Initialize(Socket* s, int type, int protocol, uint32_t address, uint16_t port, const int* existingFd);
int Socket_InitializePtr(int type, int protocol, uint32_t address, uint16_t port, const int* existingFd,
                         Socket** out);  // 0, -1 no memory, -2 failed
// A blocking connect to a unix-domain path, then non-blocking. -1 null argument or a path of 108
// characters or more, -2 socket failed, -3 connect failed, -4 no memory.
int Socket_ConnectUnixPtr(const char* path, int type, Socket** out);
const char* Socket_PeerString(const Socket* s);  // shared 128-byte buffer; "" for null
int Socket_GetFD(const Socket* s);               // -1 for null
// Bytes moved; 0 when nothing can move now (and, for reads, when the peer closed); -1 closed or
// failed (state error).
int Socket_Read(Socket* s, uint8_t* buffer, int n);
int Socket_Write(Socket* s, const uint8_t* data, int n);
// As Socket_Read, but tells a peer's orderly close apart: -2 closed by the peer.
int Socket_ReadEx(Socket* s, uint8_t* buffer, int n);
int Socket_PendingError(const Socket* s);  // SO_ERROR of the descriptor; -1 when it cannot be read
int Socket_Disconnect(Socket* s);          // closes; 1
void Socket_Dispose(Socket* s);
void Socket_DisposePtr(Socket** s);
