#pragma once

// The field dispatcher: walks a described record field by field and calls a
// processor with a typed pointer to each value, so that a processor is written
// once per value type instead of once per record type. It descends into base
// descriptions (deepest first), nested records and vectors.
//
// A processor is any class with these members (called directly, no virtual
// interface):
//
//     void RootBegin(ObjectBase* obj, const InfoPtr& info);      // once, first
//     void Begin();                                  // a base block, a record element
//     void End(const std::wstring& suffix);          // closes root, base block, nested record
//     template <class T> void FieldSimple(const DispatchedField&, T* value);   // codes 0..14
//     bool FieldComplex(const DispatchedField&, ObjectBase* nested);  // true: walk it
//     void VectorBegin(const DispatchedVector&);     // before the elements are counted
//     template <class T> void VectorItemSimple(const DispatchedVector&, std::size_t index, T* value);
//     void VectorItemComplexEnd(const DispatchedVector&, std::size_t index);
//     void VectorEnd(const DispatchedVector&);
//
// A smart-enum field reaches FieldSimple as SmartEnum*. Vector elements of
// codes 0 to 13 go to VectorItemSimple; any other element is walked as a
// record framed by Begin() and VectorItemComplexEnd.
//
// A walk runs on the caller's thread; the caller keeps the record unchanged by
// other threads meanwhile. An exception from the processor leaves the walk at
// once. Broken descriptions are fatal ("pObj != 0", "info", "pObj && info",
// "arr != 0", false && "Bad type", "Can't dispatch type <code>").

#include <cstddef>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "QmMeta/QmMetaInfo.h"
#include "QmMeta/QmMetaObject.h"
#include "QmMeta/SmartEnum.h"
#include "Utils/Memory/ByteArray.h"

namespace QmMeta
{
    struct DispatchedField
    {
        ObjectBase* m_obj;
        const Field& m_field;
    };

    struct DispatchedVector
    {
        ObjectBase* m_obj;
        const Field& m_field;
        boost::shared_ptr<IArray> m_vector; // made for this visit of the field
    };

    // A handler table: one entry per code 0 to 14, calling the context's
    // Call<T> with the value pointer seen as the code's member type.
    template <class Tag, class Context>
    class TypedCall
    {
    public:
        using HandlerFn = void (*)(void* value, Context& context);

        TypedCall()
        {
            Register<bool>();
            Register<unsigned char>();
            Register<short>();
            Register<int>();
            Register<long>();
            Register<unsigned short>();
            Register<unsigned int>();
            Register<unsigned long>();
            Register<float>();
            Register<double>();
            Register<std::string>();
            Register<std::wstring>();
            Register<Utils::ByteArray>();
            Register<EnumValue>();
            Register<SmartEnum>();
        }

        void Dispatch(FieldType::Type code, void* value, Context& context) const
        {
            const auto it = m_handlers.find(code);
            if (it == m_handlers.end())
                ESS_HALT("Can't dispatch type " + std::to_string(static_cast<int>(code)));
            it->second(value, context);
        }

        template <class T>
        static void Handle(void* value, Context& context)
        {
            context.template Call<T>(static_cast<T*>(value));
        }

    private:
        template <class T>
        void Register()
        {
            m_handlers.emplace(FieldType::GetTypeEnumValue<T>(), &Handle<T>);
        }

        std::map<FieldType::Type, HandlerFn> m_handlers;
    };

    template <class Processor>
    class MetaDispatcher
    {
    public:
        struct CallForField
        {
            Processor& m_processor;
            const DispatchedField& m_field;

            template <class T>
            void Call(T* value)
            {
                m_processor.FieldSimple(m_field, value);
            }
        };

        struct CallForArrItem
        {
            Processor& m_processor;
            const DispatchedVector* m_vector;
            std::size_t m_index;

            template <class T>
            void Call(T* value)
            {
                m_processor.VectorItemSimple(*m_vector, m_index, value);
            }
        };

        struct TypedCallContext
        {
            struct TypedCallField
            {
            };
            struct TypedCallArr
            {
            };

            TypedCall<TypedCallField, CallForField> m_field;
            TypedCall<TypedCallArr, CallForArrItem> m_arr;
        };

        static void Do(ObjectBase* pObj, const InfoPtr& info, Processor& processor, bool withBase)
        {
            DoImpl(pObj, info.get(), processor, withBase, Tables());
        }

        static void DoImpl(ObjectBase* pObj, const Info* info, Processor& processor, bool withBase,
                           const TypedCallContext& context)
        {
            ESS_ASSERT(pObj && info);

            if (withBase && info->Base())
            {
                processor.Begin();
                DoImpl(pObj, info->Base().get(), processor, true, context);
                processor.End(std::wstring());
            }

            char* base = reinterpret_cast<char*>(pObj);
            for (const Field& field : info->Fields())
            {
                void* address = base + field.m_offset;
                const FieldType& type = field.m_type;
                const FieldType::Type code = type.m_type;

                if (code >= FieldType::tBool && code <= FieldType::tEnumValue)
                {
                    CallForField call{processor, DispatchedField{pObj, field}};
                    context.m_field.Dispatch(code, address, call);
                }
                else if (code == FieldType::tComplexType)
                {
                    ObjectBase* nested = type.m_objExtract(address);
                    if (processor.FieldComplex(DispatchedField{pObj, field}, nested))
                    {
                        const InfoPtr nestedInfo = nested->MetaInfo();
                        DoImpl(nested, nestedInfo.get(), processor, true, context);
                        processor.End(std::wstring());
                    }
                }
                else if (code == FieldType::tVector)
                {
                    DoVector(pObj, field, address, processor, context);
                }
                else if (code == FieldType::tSmartEnum)
                {
                    const EnumMetaInfo::AccessorFn accessor = type.m_enumInfo->m_accessor;
                    SmartEnum* value = accessor(address);
                    CallForField call{processor, DispatchedField{pObj, field}};
                    context.m_field.Dispatch(FieldType::tSmartEnum, value, call);
                }
                else
                {
                    ESS_ASSERT(false && "Bad type");
                }
            }
        }

    private:
        // Built once per processor type and shared by every walk.
        static const TypedCallContext& Tables()
        {
            static const TypedCallContext c_tables;
            return c_tables;
        }

        static void DoVector(ObjectBase* pObj, const Field& field, void* address, Processor& processor,
                             const TypedCallContext& context)
        {
            const FieldType& element = *field.m_type.m_elementType;
            boost::shared_ptr<IArray> arr = field.m_type.m_makeArray(address);
            ESS_ASSERT(arr != 0);

            const DispatchedVector vector{pObj, field, arr};
            processor.VectorBegin(vector);

            // Counted after VectorBegin: a reader resizes the vector there.
            const std::size_t size = arr->Size();
            for (std::size_t i = 0; i < size; ++i)
            {
                if (element.m_type >= FieldType::tBool && element.m_type <= FieldType::tEnumValue)
                {
                    CallForArrItem call{processor, &vector, i};
                    context.m_arr.Dispatch(element.m_type, arr->At(i), call);
                }
                else
                {
                    ObjectBase* item = arr->AtObj(i);
                    processor.Begin();
                    const InfoPtr itemInfo = item->MetaInfo();
                    DoImpl(item, itemInfo.get(), processor, true, context);
                    processor.VectorItemComplexEnd(vector, i);
                }
            }
            processor.VectorEnd(vector);
        }
    };

    template <class Processor>
    void DispatchMeta(ObjectBase* pObj, Processor& processor, bool withBase)
    {
        ESS_ASSERT(pObj != 0);
        const InfoPtr info = pObj->MetaInfo();
        ESS_ASSERT(info);
        processor.RootBegin(pObj, info);
        MetaDispatcher<Processor>::Do(pObj, info, processor, withBase);
        processor.End(std::wstring());
    }
}
