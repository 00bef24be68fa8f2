// Libs/Logics/Blocks/Global/Logics_Ports.h
// Port tables for the slots of block types with many ports: each row names a value type, a
// port and the offset of its field in the instance record (an output field, or the pointer
// field of an input).
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>

#include "Libs/Logics/LogicBlock.h"

struct Logics_Port {
    const char* valueType;
    const char* name;
    size_t offset;
};

#define LOGICS_PORT(T, kind, name, field) {LogicValueType_##kind, name, offsetof(T, field)}

// 1 and *out = the address of the row's field when a row matches exactly, else 0.
template <size_t N>
inline int Logics_FindPort(void* instance, const Logics_Port (&rows)[N], const char* valueType, const char* port,
                           void** out)
{
    for (const Logics_Port& r : rows) {
        if (LogicBlock_IsPort(valueType, port, r.valueType, r.name)) {
            *out = (uint8_t*)instance + r.offset;
            return 1;
        }
    }
    return 0;
}

// The same for input-pointer fields.
template <size_t N>
inline int Logics_FindInput(void* instance, const Logics_Port (&rows)[N], const char* valueType, const char* port,
                            void*** out)
{
    void* field = nullptr;
    if (!Logics_FindPort(instance, rows, valueType, port, &field)) return 0;
    *out = (void**)field;
    return 1;
}

// A BOOL input: unconnected reads as the given value.
inline uint8_t Logics_ReadBool(const uint8_t* input, uint8_t unconnected = 0)
{
    return input ? (*input != 0 ? 1 : 0) : unconnected;
}

// A DEC input, or the held value while unconnected.
inline double Logics_ReadDec(const double* input, double held) { return input ? *input : held; }

// Defines the two port slots of block type T from its tables of outputs and inputs.
#define LOGICS_PORT_SLOTS(T, outputs, inputs)                                                      \
    int Logics_##T##_GetOutputPtr(void* i, const char* t, const char* p, void** o)                 \
    {                                                                                              \
        return Logics_FindPort(i, outputs, t, p, o);                                               \
    }                                                                                              \
    int Logics_##T##_GetInputPtr(void* i, const char* t, const char* p, void*** o)                 \
    {                                                                                              \
        return Logics_FindInput(i, inputs, t, p, o);                                               \
    }

// Allocates an instance record and sets its back pointer; null when out of
// memory.
template <typename R>
inline R* Logics_NewInstance(LogicBlock* block)
{
    R* r = new (std::nothrow) R();
    if (r) r->block = block;
    return r;
}
