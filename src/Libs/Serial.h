// Libs/Serial.h
// A raw serial port on a Linux tty device: non-blocking, with the line settings it was given
// (5 to 8 data bits, no or even parity, one or two stop bits). Absolute device paths
// ("/dev/ttyUSB4") go through the platform seam.
#pragma once
#include <cstdint>

#include "Libs/wString.h"

enum { Serial_FLUSH_MAX = 4096 };  // bytes Serial_FlushRX reads and drops at most

struct Serial {
    wString path;      // the device path
    int baud;          // the requested rate; Serial_Open refuses one the platform lacks
    char parity;       // 'n' none or 'y' even
    uint8_t dataBits;  // 5..8
    uint8_t stopBits;  // 1 or 2
    int fd;            // the open descriptor, -1 when closed
    int open;          // 1 while the port is open
};

// Fills a closed record (the path copied, fd -1); 0, -1 out of memory.
int Serial_Initialize(Serial* s, const char* path, int baud, char parity, uint8_t dataBits, uint8_t stopBits);
// Allocates and initialises *out; 0, -1 out of memory (no caller).
int Serial_InitializePtr(const char* path, int baud, char parity, uint8_t dataBits, uint8_t stopBits, Serial** out);

// Opens the device read-write and non-blocking in raw mode at the requested rate, then
// discards what is pending. 0; -1 the device cannot be opened; -2 it is not a terminal (its
// settings cannot be read); -3 the rate is not one of the platform's line speeds, or cannot be
// set; -4 line settings that Serial_LineSupported refuses, or that the device does not
// take (logged). On failure the port stays
// closed with fd -1.
int Serial_Open(Serial* s);
// Parity 'n' or 'y', 5 to 8 data bits, 1 or 2 stop bits: what Serial_Open can apply.
bool Serial_LineSupported(char parity, uint8_t dataBits, uint8_t stopBits);
// Bytes read, 0 when none is waiting, -1 not open or the read failed.
int Serial_Read(Serial* s, void* buffer, int size);
// Writes once without raising SIGPIPE: bytes written or -1; 0 when open with no descriptor;
// -1 not open.
int Serial_Write(Serial* s, const void* bytes, int n);
int Serial_WriteByte(Serial* s, uint8_t byte);  // Serial_Write of one byte (no caller)
// Discards pending input and output, then reads and drops what is still arriving, at most
// Serial_FLUSH_MAX bytes, so a line that keeps sending cannot hold the caller. 0, -1 not open.
int Serial_FlushRX(Serial* s);
int Serial_FlushTX(Serial* s);        // discards pending input and output; 0, -1 not open
int Serial_GetBaudRate(Serial* s);    // the requested baud
// Closes the descriptor only when Serial_Open opened it; fd -1, open 0; always 1. So a dispose
// of a never-opened, zeroed or already disposed record closes nothing.
int Serial_Close(Serial* s);
void Serial_Dispose(Serial* s);       // Serial_Close, then frees the path
void Serial_DisposePtr(Serial** s);   // Dispose, free, null; a null pointer is allowed (no caller)
