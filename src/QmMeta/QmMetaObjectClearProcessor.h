#pragma once

// The processor behind ObjectBase::Clear: puts every described field back to
// its empty value. Numbers become 0 (floats all bits zero), texts are emptied
// and keep their storage, a byte array with a block gets the size 0 (a shared
// block is copied first, so its other holders keep their bytes) while a null
// array stays null, a smart enum takes its value 0 (ConvertionException when
// its table lacks 0), vectors lose their elements without the elements being
// visited, and nested records are cleared by the same rules.
//
// Stateless; one per Clear call, on the caller's thread.

#include <cstddef>
#include <string>

#include "ESS/Assert.h"
#include "QmMeta/QmMetaDispatcher.h"

namespace QmMeta
{
    class QmMetaObjectClearProcessor
    {
    public:
        void RootBegin(ObjectBase*, const InfoPtr&) {}
        void Begin() {}
        void End(const std::wstring&) {}

        template <class T>
        void FieldSimple(const DispatchedField&, T* value)
        {
            Reset(value);
        }

        bool FieldComplex(const DispatchedField&, ObjectBase*) { return true; }

        void VectorBegin(const DispatchedVector& v)
        {
            ESS_ASSERT(v.m_vector);
            v.m_vector->Resize(0);
        }

        template <class T>
        void VectorItemSimple(const DispatchedVector&, std::size_t, T*)
        {
        }

        void VectorItemComplexEnd(const DispatchedVector&, std::size_t) {}
        void VectorEnd(const DispatchedVector&) {}

    private:
        template <class T>
        static void Reset(T* value)
        {
            *value = T();
        }

        static void Reset(std::string* value) { value->clear(); }
        static void Reset(std::wstring* value) { value->clear(); }

        static void Reset(Utils::ByteArray* value)
        {
            if (!value->IsNull())
                value->Resize(0);
        }

        static void Reset(EnumValue* value) { value->Set(0); }
        static void Reset(SmartEnum* value) { value->FromInt(EnumValue(0), true); }
    };
}
