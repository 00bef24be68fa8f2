// Libs/Modbus/ModbusDaemon.h
// The supervisor of one outside Modbus daemon child: forks and runs the daemon program with its
// mode's command line, connects to the unix socket the child listens on, hands every frame it
// receives to its owner, and restarts a dead child with a growing back-off.
#pragma once
#include <cstdint>

#include "Libs/Modbus/ModbusFrame.h"

struct StateMachineTask;

enum {
    ModbusDaemon_MAX_NAME = 63,
    ModbusDaemon_MAX_PROGRAM = 255,
    ModbusDaemon_MAX_SOCKET = 107,          // what a unix socket address holds
    ModbusDaemon_BACKOFF_START_MS = 2000,
    ModbusDaemon_BACKOFF_MAX_MS = 60000,
    ModbusDaemon_RETRY_MS = 500,            // after a fork, and between connection attempts
    ModbusDaemon_KILL_WAIT_MS = 50,         // between SIGTERM and SIGKILL
};

// The sockets live in this folder (mode 0700, under the platform root), never in a shared /tmp.
#define ModbusDaemon_SOCKET_FOLDER "/var/run/modbus"

enum ModbusDaemonMode : uint32_t {
    ModbusDaemonMode_masterRTU = 0,
    ModbusDaemonMode_masterTCP = 1,
    ModbusDaemonMode_slaveRTU = 2,
    ModbusDaemonMode_slaveTCP = 3,
};

enum ModbusDaemonState : uint32_t {
    ModbusDaemonState_start = 0,       // no child
    ModbusDaemonState_started = 1,     // forked, not yet checked
    ModbusDaemonState_connecting = 2,
    ModbusDaemonState_connected = 3,
    ModbusDaemonState_dead = 4,        // waiting out the back-off
};

// frame: the whole frame (header first); payload: frame + 3, length from the header.
typedef void (*ModbusDaemon_OnMessage)(const uint8_t* frame, const uint8_t* payload, void* user);
typedef void (*ModbusDaemon_OnReady)(int ready, void* user);

struct ModbusDaemon {
    uint32_t mode;                              // ModbusDaemonMode
    char name[ModbusDaemon_MAX_NAME + 1];       // serial path, "host:port" or "slave:bind:port"; log lines
    int32_t baud;                               // RTU modes
    char parity;                                // 'N', 'E' or 'O'
    int32_t dataBits;
    int32_t stopBits;
    char host[ModbusDaemon_MAX_NAME + 1];       // TCP host, or bind address
    int32_t port;                               // TCP modes
    int32_t nbBits, nbInputBits, nbRegisters, nbInputRegisters;  // slave tables
    char program[ModbusDaemon_MAX_PROGRAM + 1];
    char socketPath[ModbusDaemon_MAX_SOCKET + 1];  // resolved under the platform root
    uint32_t state;                             // ModbusDaemonState
    int32_t pid;                                // -1 without a child
    uint64_t backoff;                           // ms before the next restart
    uint32_t attempts;                          // restarts since the last connection
    int32_t socket;                             // -1 closed
    uint8_t buffer[ModbusFrame_BUFFER];
    int32_t fill;
    StateMachineTask* task;
    ModbusDaemon_OnMessage onMessage;
    ModbusDaemon_OnReady onReady;
    void* user;
};

// Lifetime. 0; -1 the task could not be created (logged); -2 a text does not fit (a host or
// serial name too long for the socket name, a host that is not a host name or IP literal, or
// a program path above 255 characters; logged): two daemons must never share a socket.
int ModbusDaemon_Initialize(ModbusDaemon* d, const char* serialPath, int32_t baud, char parity, int32_t dataBits,
                            int32_t stopBits, const char* program, ModbusDaemon_OnMessage onMessage,
                            ModbusDaemon_OnReady onReady, void* user);
int ModbusDaemon_InitializeTCP(ModbusDaemon* d, const char* host, int32_t port, const char* program,
                               ModbusDaemon_OnMessage onMessage, ModbusDaemon_OnReady onReady, void* user);
int ModbusDaemon_InitializeSlaveRTU(ModbusDaemon* d, const char* serialPath, int32_t baud, char parity,
                                    int32_t dataBits, int32_t stopBits, int32_t nbBits, int32_t nbInputBits,
                                    int32_t nbRegisters, int32_t nbInputRegisters, const char* program,
                                    ModbusDaemon_OnMessage onMessage, ModbusDaemon_OnReady onReady, void* user);
int ModbusDaemon_InitializeSlaveTCP(ModbusDaemon* d, const char* bind, int32_t port, int32_t nbBits,
                                    int32_t nbInputBits, int32_t nbRegisters, int32_t nbInputRegisters,
                                    const char* program, ModbusDaemon_OnMessage onMessage,
                                    ModbusDaemon_OnReady onReady, void* user);
// Socket closed, child killed and reaped, task deleted, state start.
void ModbusDaemon_Dispose(ModbusDaemon* d);

// One step of the supervisor (the task runs it).
void ModbusDaemon_Work(ModbusDaemon* d);
int  ModbusDaemon_IsReady(const ModbusDaemon* d);  // 1 connected with an open socket, else 0

// 0 sent; -1 not ready (nothing queued); -2 the header, -3 the payload not sent whole (the link
// goes dead).
int ModbusDaemon_Send(ModbusDaemon* d, const uint8_t header[ModbusFrame_HEADER], const uint8_t* payload);
// Frames of type 1, 2, 3 and 7 from a payload built with ModbusFrame.h (length from its count).
int ModbusDaemon_SendSubscribe(ModbusDaemon* d, const uint8_t* payload);
int ModbusDaemon_SendUnsubscribe(ModbusDaemon* d, const uint8_t* payload);
int ModbusDaemon_SendWrite(ModbusDaemon* d, const uint8_t* payload);
int ModbusDaemon_SendSetRegister(ModbusDaemon* d, const uint8_t* payload);

// The socket path of a mode into out (the file name the child is told): 0; -1 it does not fit
// or the host is not a host name or IP literal. key is the serial path or the host.
int ModbusDaemon_SocketPath(uint32_t mode, const char* key, int32_t port, char* out, size_t size);
// 1 when text is a host name or IP literal (letters, digits, '.', '-', ':'; 1..63 characters).
int ModbusDaemon_ValidHost(const char* text);
