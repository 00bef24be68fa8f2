// Libs/Logics/Blocks/Global/Logics_Ports.h
// Port tables for block types whose ports are plain fields of their instance record: each
// row names a value type, a port and the field's offset, and one lookup serves both the
// GetOutputPtr and the GetInputPtr slot. Also the allocation every such type starts with and
// the common readings of inputs.
#pragma once
#include <cstddef>
#include <cstdint>

#include <new>
#include <span>

#include "Libs/Logics/LogicBlock.h"

struct Logics_Port {
    const char* valueType;  // LogicValueType_*
    const char* name;       // the port name, matched exactly
    size_t offset;          // of the output field, or of the input-pointer field
};

#define LOGICS_PORT(Record, valueType, name, field) \
    Logics_Port { LogicValueType_##valueType, name, offsetof(Record, field) }

// The field's address inside instance, or null when no row matches both names.
inline void* Logics_FindPort(void* instance, std::span<const Logics_Port> ports, const char* valueType, const char* port)
{
    for (const Logics_Port& p : ports)
        if (LogicBlock_IsPort(valueType, port, p.valueType, p.name)) return (char*)instance + p.offset;
    return nullptr;
}

// The GetOutputPtr slot over a table: 1 and *out set, or 0.
inline int Logics_FindOutput(void* instance, std::span<const Logics_Port> ports, const char* valueType, const char* port,
                             void** out)
{
    void* field = Logics_FindPort(instance, ports, valueType, port);
    if (!field) return 0;
    *out = field;
    return 1;
}

// The GetInputPtr slot over a table: 1 and *out set to the input-pointer field, or 0.
inline int Logics_FindInput(void* instance, std::span<const Logics_Port> ports, const char* valueType, const char* port,
                            void*** out)
{
    void* field = Logics_FindPort(instance, ports, valueType, port);
    if (!field) return 0;
    *out = (void**)field;
    return 1;
}

// A connected DEC input replaces the operand it stands for; unconnected, the operand keeps the
// constant or the last connected value.
inline void Logics_TakeInput(const double* input, double* held)
{
    if (input) *held = *input;
}

// A BOOL input counts as true only when connected and exactly 1.
inline bool Logics_IsTrue(const uint8_t* input) { return input && *input == 1; }

// A zeroed instance of T with its back pointer set; null when out of memory.
template <class T>
T* Logics_NewInstance(LogicBlock* block)
{
    T* t = new (std::nothrow) T();
    if (t) t->block = block;
    return t;
}

// Defines the GetOutputPtr and GetInputPtr slots of type T from its tables kOutputs_T and
// kInputs_T (arrays or spans of Logics_Port; an empty span refuses every port).
#define LOGICS_TABLE_SLOTS(T)                                                                       \
    int Logics_##T##_GetOutputPtr(void* i, const char* t, const char* p, void** o)                  \
    {                                                                                               \
        return Logics_FindOutput(i, kOutputs_##T, t, p, o);                                         \
    }                                                                                               \
    int Logics_##T##_GetInputPtr(void* i, const char* t, const char* p, void*** o)                  \
    {                                                                                               \
        return Logics_FindInput(i, kInputs_##T, t, p, o);                                           \
    }
