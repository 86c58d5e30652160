#pragma once

// Field descriptions of a record type (see QmMetaObject.h for how a record
// registers them). A description lists each field's name, its field type and
// its byte offset from the record's QmMeta::ObjectBase part, in registration
// order: the order of the msgpack payload and of every walk.
//
// The field type codes are fixed: they are also the type tags of the msgpack
// payload. Codes 0 to 13 are the simple types, handled from the field's
// address alone.
//
// Fatal: inconsistent field types ("t == tComplexType", "m_type == tSmartEnum",
// "t == tVector", "m_complexType && m_objExtract", "fn"), a description or an
// array over a null address ("pObj != 0", "p != 0"), an element index out of
// range ("index < m_vec.size()") and an element asked for as a record when it
// is none ("c_isObj").

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "QmMeta/QmMetaObject.h"
#include "QmMeta/SmartEnum.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Memory/ByteArray.h"

namespace QmMeta
{
    // The view of a vector member that the dispatcher uses.
    class IArray : public Utils::IBasicInterface
    {
    public:
        virtual std::size_t Size() const = 0;
        // New elements are default-constructed, surplus ones destroyed.
        virtual void Resize(std::size_t n) = 0;
        // As Resize, except that elements beyond the present ones are made
        // only when At or AtObj first reaches them: Size() counts n at once,
        // and a walk that stops early has made only the elements it reached.
        // A reader sizes a vector from an untrusted count this way.
        virtual void ResizeLazily(std::size_t n) = 0;
        virtual void* At(std::size_t index) = 0;
        // The element as a record, for vectors of records only.
        virtual ObjectBase* AtObj(std::size_t index) = 0;
    };

    struct EnumMetaInfo;

    class FieldType
    {
    public:
        enum Type : int
        {
            tBool = 0,
            tUChar = 1,
            tShort = 2,
            tInt = 3,
            tLong = 4,
            tUShort = 5,
            tUInt = 6,
            tULong = 7,
            tFloat = 8,
            tDouble = 9,
            tString = 10,
            tWString = 11,
            tByteArray = 12,
            tEnumValue = 13,
            tSmartEnum = 14,
            tVector = 15,
            tComplexType = 16,
        };

        using MakeArrayFn = boost::function<boost::shared_ptr<IArray>(void*)>;
        using ObjectExtractFn = boost::function<ObjectBase*(void*)>;

        // The code of a member type, for the codes 0 to 15.
        template <class T>
        static Type GetTypeEnumValue();

        // Simple types (codes 0 to 13): the code alone.
        explicit FieldType(Type t) : m_type(t) {}

        // A nested record.
        FieldType(Type t, const ObjectExtractFn& fn, InfoPtr info)
            : m_type(t), m_complexType(std::move(info)), m_objExtract(fn)
        {
            ESS_ASSERT(t == tComplexType);
            ESS_ASSERT(m_complexType && m_objExtract);
        }

        // A smart enum.
        FieldType(Type t, const boost::shared_ptr<const EnumMetaInfo>& info) : m_type(t), m_enumInfo(info)
        {
            ESS_ASSERT(m_type == tSmartEnum);
        }

        // A vector; keeps its own shared copy of the element type.
        FieldType(Type t, const FieldType& element, const MakeArrayFn& fn)
            : m_type(t), m_elementType(boost::make_shared<const FieldType>(element)), m_makeArray(fn)
        {
            ESS_ASSERT(t == tVector);
            ESS_ASSERT(fn);
        }

        FieldType(const FieldType&) = default;
        FieldType(FieldType&&) = default;
        FieldType& operator=(const FieldType&) = default;
        FieldType& operator=(FieldType&&) = default;

        Type m_type;
        boost::shared_ptr<const FieldType> m_elementType; // code 15 only
        MakeArrayFn m_makeArray;                          // code 15 only
        InfoPtr m_complexType;                            // code 16 only
        ObjectExtractFn m_objExtract;                     // code 16 only
        boost::shared_ptr<const EnumMetaInfo> m_enumInfo; // code 14 only
    };

    template <> inline FieldType::Type FieldType::GetTypeEnumValue<bool>() { return tBool; }
    template <> inline FieldType::Type FieldType::GetTypeEnumValue<unsigned char>() { return tUChar; }
    template <> inline FieldType::Type FieldType::GetTypeEnumValue<short>() { return tShort; }
    template <> inline FieldType::Type FieldType::GetTypeEnumValue<int>() { return tInt; }
    template <> inline FieldType::Type FieldType::GetTypeEnumValue<long>() { return tLong; }
    template <> inline FieldType::Type FieldType::GetTypeEnumValue<unsigned short>() { return tUShort; }
    template <> inline FieldType::Type FieldType::GetTypeEnumValue<unsigned int>() { return tUInt; }
    template <> inline FieldType::Type FieldType::GetTypeEnumValue<unsigned long>() { return tULong; }
    template <> inline FieldType::Type FieldType::GetTypeEnumValue<float>() { return tFloat; }
    template <> inline FieldType::Type FieldType::GetTypeEnumValue<double>() { return tDouble; }
    template <> inline FieldType::Type FieldType::GetTypeEnumValue<std::string>() { return tString; }
    template <> inline FieldType::Type FieldType::GetTypeEnumValue<std::wstring>() { return tWString; }
    template <> inline FieldType::Type FieldType::GetTypeEnumValue<Utils::ByteArray>() { return tByteArray; }
    template <> inline FieldType::Type FieldType::GetTypeEnumValue<EnumValue>() { return tEnumValue; }
    template <> inline FieldType::Type FieldType::GetTypeEnumValue<SmartEnum>() { return tSmartEnum; }
    template <> inline FieldType::Type FieldType::GetTypeEnumValue<IArray>() { return tVector; }

    // True for the member types of the codes 0 to 13.
    template <class T>
    struct IsSimpleField
        : std::integral_constant<
              bool, std::is_same<T, bool>::value || std::is_same<T, unsigned char>::value ||
                        std::is_same<T, short>::value || std::is_same<T, int>::value || std::is_same<T, long>::value ||
                        std::is_same<T, unsigned short>::value || std::is_same<T, unsigned int>::value ||
                        std::is_same<T, unsigned long>::value || std::is_same<T, float>::value ||
                        std::is_same<T, double>::value || std::is_same<T, std::string>::value ||
                        std::is_same<T, std::wstring>::value || std::is_same<T, Utils::ByteArray>::value ||
                        std::is_same<T, EnumValue>::value>
    {
    };

    // What a smart-enum field needs beyond its code.
    struct EnumMetaInfo
    {
        using AccessorFn = boost::function<SmartEnum*(void*)>;

        const EnumRawInfo* m_rawInfo;
        std::string m_typeIdName; // unformatted run-time type name of the member's class
        AccessorFn m_accessor;
    };

    struct Field
    {
        std::string m_name;
        FieldType m_type;
        std::ptrdiff_t m_offset; // from the record's ObjectBase part to the member
    };

    // A view over one std::vector<T> member of a record; owns nothing.
    template <class T>
    class ArrayT : public IArray
    {
        // Elements are reached by address; std::vector<bool> has none.
        static_assert(!std::is_same<T, bool>::value, "vectors of bool cannot be described");

    public:
        static constexpr bool c_isObj = std::is_base_of<ObjectBase, T>::value;

        explicit ArrayT(void* p) : m_vec(Checked(p)) {}

        std::size_t Size() const override { return std::max(m_vec.size(), m_lazySize); }

        void Resize(std::size_t n) override
        {
            m_vec.resize(n);
            m_lazySize = 0;
        }

        void ResizeLazily(std::size_t n) override
        {
            if (n < m_vec.size())
                m_vec.resize(n);
            m_lazySize = n;
        }

        void* At(std::size_t index) override
        {
            // The vector grows by its own doubling, so reaching the elements
            // one by one costs no more than resizing once.
            if (index >= m_vec.size() && index < m_lazySize)
                m_vec.resize(index + 1);
            ESS_ASSERT(index < m_vec.size());
            return &m_vec[index];
        }

        ObjectBase* AtObj(std::size_t index) override
        {
            if constexpr (c_isObj)
            {
                ObjectBase* pRes = static_cast<T*>(At(index));
                ESS_ASSERT(pRes != 0);
                return pRes;
            }
            else
            {
                ESS_ASSERT(c_isObj);
                return nullptr;
            }
        }

    private:
        static std::vector<T>& Checked(void* p)
        {
            ESS_ASSERT(p != 0);
            return *static_cast<std::vector<T>*>(p);
        }

        std::vector<T>& m_vec;
        std::size_t m_lazySize = 0; // the size ResizeLazily announced; 0 after Resize
    };

    // How Info::Add finds the field type of a member.
    struct InfoTypeExtractor
    {
        struct ObjType
        {
            // Builds (and caches) the nested type's description now.
            template <class T>
            static FieldType Get(T* p)
            {
                ESS_ASSERT(p != 0);
                return FieldType(FieldType::tComplexType, &Extract<T>, ExtractMetaInfo(*p));
            }

        private:
            template <class T>
            static ObjectBase* Extract(void* p)
            {
                return static_cast<T*>(p);
            }
        };

        struct SmartEnumType
        {
            template <class T>
            static FieldType Get(T*)
            {
                auto info = boost::make_shared<EnumMetaInfo>();
                info->m_rawInfo = &T::RawInfo();
                info->m_typeIdName = typeid(T).name();
                info->m_accessor = &Access<T>;
                return FieldType(FieldType::tSmartEnum, boost::shared_ptr<const EnumMetaInfo>(info));
            }

        private:
            template <class T>
            static SmartEnum* Access(void* p)
            {
                return static_cast<T*>(p);
            }
        };

        // The field type of a member of type T.
        template <class T>
        static FieldType Of(T* member)
        {
            if constexpr (IsSimpleField<T>::value)
                return FieldType(FieldType::GetTypeEnumValue<T>());
            else if constexpr (std::is_base_of<SmartEnum, T>::value)
                return SmartEnumType::Get(member);
            else
            {
                static_assert(std::is_base_of<ObjectBase, T>::value, "not a describable member type");
                return ObjType::Get(member);
            }
        }

        // The element type of a std::vector<T>.
        template <class T>
        static FieldType GetT()
        {
            if constexpr (IsSimpleField<T>::value)
            {
                return FieldType(FieldType::GetTypeEnumValue<T>());
            }
            else if constexpr (IsVector<T>::value)
            {
                using Element = typename T::value_type;
                return FieldType(FieldType::tVector, GetT<Element>(), &MakeArray<Element>);
            }
            else
            {
                T prototype;
                return Of(&prototype);
            }
        }

        template <class T>
        static boost::shared_ptr<IArray> MakeArray(void* p)
        {
            return boost::make_shared<ArrayT<T>>(p);
        }

    private:
        template <class T>
        struct IsVector : std::false_type
        {
        };
        template <class T, class A>
        struct IsVector<std::vector<T, A>> : std::true_type
        {
        };
    };

    // The description of one record type; immutable once shared.
    class Info
    {
    public:
        // A description of T with pObj as the prototype: no base, no fields.
        template <class T>
        explicit Info(T* pObj) : m_typeIdName(typeid(T).name()), m_prototype(nullptr)
        {
            ESS_ASSERT(pObj != 0);
            m_prototype = static_cast<const ObjectBase*>(pObj);
            m_typeName = FormatName(m_typeIdName);
        }

        Info(const Info&) = delete;
        Info& operator=(const Info&) = delete;

        // A member of a simple type, a smart enum or a nested record.
        template <class T>
        void Add(const std::string& name, T* member)
        {
            AddField(name, InfoTypeExtractor::Of(member), member);
        }

        // A std::vector member (code 15) with elements of type T.
        template <class T>
        void Add(const std::string& name, std::vector<T>* member)
        {
            AddField(name,
                     FieldType(FieldType::tVector, InfoTypeExtractor::GetT<T>(), &InfoTypeExtractor::MakeArray<T>),
                     member);
        }

        // The description of a described base type, walked before this one.
        void SetBase(InfoPtr base) { m_base = std::move(base); }

        const std::string& TypeIdName() const { return m_typeIdName; }
        const std::string& TypeName() const { return m_typeName; }
        const InfoPtr& Base() const { return m_base; }
        const std::vector<Field>& Fields() const { return m_fields; }

    private:
        static std::string FormatName(const std::string& typeIdName);

        void AddField(const std::string& name, FieldType type, const void* member)
        {
            // Only valid while MakeMetaInfo runs: the prototype may be gone later.
            const std::ptrdiff_t offset =
                static_cast<const char*>(member) - reinterpret_cast<const char*>(m_prototype);
            m_fields.push_back(Field{name, std::move(type), offset});
        }

        std::string m_typeIdName;
        std::string m_typeName;
        InfoPtr m_base;
        std::vector<Field> m_fields;
        const ObjectBase* m_prototype;
    };
}
