#pragma once

// The processor that writes or reads a record through a typed adapter
// (QmSerializer or QmDeserializer, QmMetaMsgpackSerializer.h): every simple
// field and simple vector element goes to the adapter's operator&, a vector's
// header to its VectorHeader; nested records and record elements are walked in
// place by the dispatcher and add nothing of their own.
//
// One processor per record walk, on the caller's thread. Fatal: a dispatched
// vector without its array ("v.m_vector").

#include <cstddef>
#include <string>

#include "ESS/Assert.h"
#include "QmMeta/QmMetaDispatcher.h"

namespace QmMeta
{
    // Throws ESS::Exception "Another type expected: expected: <e>, actual: <a>".
    [[noreturn]] void ThrowTypeMismatch(int expected, int actual);

    // Returns when tag is T's field type, else throws (ThrowTypeMismatch).
    template <class T>
    void TypeCheckup(FieldType::Type tag)
    {
        const FieldType::Type expected = FieldType::GetTypeEnumValue<T>();
        if (tag != expected)
            ThrowTypeMismatch(expected, tag);
    }

    template <class Serializer>
    class QmMetaSerializationProcessor
    {
    public:
        explicit QmMetaSerializationProcessor(Serializer& serializer) : m_serializer(&serializer) {}

        void RootBegin(ObjectBase*, const InfoPtr&) {}
        void Begin() {}
        void End(const std::wstring&) {}

        template <class T>
        void FieldSimple(const DispatchedField&, T* value)
        {
            (*m_serializer) & value;
        }

        bool FieldComplex(const DispatchedField&, ObjectBase*) { return true; }

        void VectorBegin(const DispatchedVector& v)
        {
            ESS_ASSERT(v.m_vector);
            m_serializer->VectorHeader(v);
        }

        template <class T>
        void VectorItemSimple(const DispatchedVector&, std::size_t, T* value)
        {
            (*m_serializer) & value;
        }

        void VectorItemComplexEnd(const DispatchedVector&, std::size_t) {}
        void VectorEnd(const DispatchedVector&) {}

    private:
        Serializer* m_serializer;
    };
}
