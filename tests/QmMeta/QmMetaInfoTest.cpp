/*
 * Checks that a record type's description is built through MakeMetaInfo, stored in
 * DefaultMetaCache under the type's typeid name and then shared by the objects of that type. The
 * cache outlives a single test, so tests that count builds use their own Counted type and compare
 * counts instead of expecting exact ones. Others check what a description holds, such as names,
 * type codes, offsets and enum data, and the wrapper that reaches vector elements. The death tests
 * expect broken descriptions to end a child process by SIGTERM with a given message.
 */
#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QmMeta/QmMetaInfo.h"
#include "QmMeta/QmMetaObject.h"
#include "QmMetaTestRecords.h"
#include "Support/FatalText.h"
#include "Support/Gate.h"

namespace QmMetaTest
{
    // Each type counts its own MakeMetaInfo calls.
    template <int N>
    class Counted : public QmMeta::Object
    {
    public:
        // Atomic because the racing test may build from several threads at once. Relaxed order is
        // enough, since the counter guards no other data.
        static std::atomic<int> g_builds;

        QmMeta::InfoPtr MakeMetaInfo() override
        {
            g_builds.fetch_add(1, std::memory_order_relaxed);
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_a", &m_a);
            info->Add("m_b", &m_b);
            return info;
        }

        int m_a = 0;
        std::string m_b;
    };

    // Each N has its own counter and, as typeid differs too, its own cache entry, so the tests
    // using 1 to 4 do not disturb each other's counts.
    template <int N>
    std::atomic<int> Counted<N>::g_builds{0};

    class HoldsCounted : public QmMeta::Object
    {
    public:
        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_nested", &m_nested);
            return info;
        }

        Counted<2> m_nested;
    };

    // Inherits its base's MakeMetaInfo: would travel with the base's fields only.
    class NoOwnDescription : public ExampleBase
    {
    public:
        int m_lost = 0;
    };

    class NullDescription : public QmMeta::Object
    {
    public:
        QmMeta::InfoPtr MakeMetaInfo() override { return QmMeta::InfoPtr(); }
    };
}

namespace
{
    using namespace QmMetaTest;
    using testing::HasSubstr;
    using testing::KilledBySignal;

    // Counts are compared before and after, so the tests hold under --gtest_repeat too.
    TEST(QmMetaInfoTest, DescriptionIsBuiltOnceAndThenServedFromTheCache)
    {
        Counted<1> first;
        Counted<1> second;
        const QmMeta::InfoPtr built = first.MetaInfo();
        // Taken after the first MetaInfo(), so a build made by this run is already included. An
        // equal count at the end shows that neither the second object nor Find built again.
        const int builds = Counted<1>::g_builds.load();
        EXPECT_GE(builds, 1);
        EXPECT_EQ(second.MetaInfo(), built);
        EXPECT_EQ(QmMeta::DefaultMetaCache::Find(typeid(Counted<1>).name()), built);
        EXPECT_EQ(Counted<1>::g_builds.load(), builds);
    }

    TEST(QmMetaInfoTest, OuterDescriptionStoresTheNestedTypesDescription)
    {
        HoldsCounted outer;
        const QmMeta::InfoPtr info = outer.MetaInfo();
        ASSERT_EQ(info->Fields().size(), 1u);
        const int builds = Counted<2>::g_builds.load();
        EXPECT_GE(builds, 1);

        // Describing the outer record has already described Counted<2> and cached it. A standalone
        // object must get that same pointer with no further build.
        Counted<2> standalone;
        EXPECT_EQ(standalone.MetaInfo(), info->Fields()[0].m_type.m_complexType);
        EXPECT_EQ(Counted<2>::g_builds.load(), builds);
    }

    TEST(QmMetaInfoTest, RacingThreadsGetEqualDescriptionsAndTheCacheKeepsOne)
    {
        const int c_threads = 8;
        Gate start;
        // Sized up front, so each thread writes only its own element and needs no lock. The joins
        // below come before the elements are read.
        std::vector<QmMeta::InfoPtr> seen(c_threads);
        std::vector<std::thread> threads;
        for (int i = 0; i < c_threads; ++i)
        {
            threads.emplace_back([&start, &seen, i] {
                Counted<3> record;
                // If WaitOpen returns false the slot stays null, and ASSERT_TRUE(info) below
                // reports it.
                if (start.WaitOpen())
                    seen[i] = record.MetaInfo();
            });
        }
        start.Open();
        for (std::thread& t : threads)
            t.join();

        const QmMeta::InfoPtr stored = QmMeta::DefaultMetaCache::Find(typeid(Counted<3>).name());
        ASSERT_TRUE(stored);
        EXPECT_GE(Counted<3>::g_builds.load(), 1);
        // Threads that miss the cache together may each build a description, so contents are
        // compared instead of pointers: two fields, equal in name, code and offset.
        for (const QmMeta::InfoPtr& info : seen)
        {
            ASSERT_TRUE(info);
            ASSERT_EQ(info->Fields().size(), 2u);
            for (std::size_t f = 0; f < 2; ++f)
            {
                EXPECT_EQ(info->Fields()[f].m_name, stored->Fields()[f].m_name);
                EXPECT_EQ(info->Fields()[f].m_type.m_type, stored->Fields()[f].m_type.m_type);
                EXPECT_EQ(info->Fields()[f].m_offset, stored->Fields()[f].m_offset);
            }
        }
        // Every later lookup, from any object, gets the one stored.
        Counted<3> later;
        EXPECT_EQ(later.MetaInfo(), stored);
    }

    TEST(QmMetaInfoTest, PutKeepsTheFirstDescriptionOfAType)
    {
        Counted<4> record;
        const QmMeta::InfoPtr first = record.MetaInfo();
        // Calling MakeMetaInfo directly bypasses the cache and gives a second, equal description.
        // Put must drop it, or pointers handed out earlier would no longer match later lookups.
        QmMeta::DefaultMetaCache::Put(record.MakeMetaInfo());
        EXPECT_EQ(QmMeta::DefaultMetaCache::Find(typeid(Counted<4>).name()), first);
        EXPECT_EQ(record.MetaInfo(), first);
    }

    TEST(QmMetaInfoTest, DescriptionNamesCodesAndOffsetsServeEveryObject)
    {
        Example a;
        const QmMeta::InfoPtr info = a.MetaInfo();
        EXPECT_EQ(info->TypeIdName(), typeid(Example).name());
        EXPECT_EQ(info->TypeName(), "QmMetaTest::Example");
        ASSERT_TRUE(info->Base());
        EXPECT_EQ(info->Base()->TypeName(), "QmMetaTest::ExampleBase");

        // Only Example's own fields are listed, in order of registration; the base's fields are
        // reached through Base(). The indexes 1, 3 and 5 below refer to this list.
        const std::vector<std::pair<std::string, QmMeta::FieldType::Type>> expected = {
            {"m_flag", QmMeta::FieldType::tBool},      {"m_text", QmMeta::FieldType::tString},
            {"m_port", QmMeta::FieldType::tUShort},    {"m_names", QmMeta::FieldType::tVector},
            {"m_bytes", QmMeta::FieldType::tByteArray}, {"m_inner", QmMeta::FieldType::tComplexType},
        };
        ASSERT_EQ(info->Fields().size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
        {
            EXPECT_EQ(info->Fields()[i].m_name, expected[i].first);
            EXPECT_EQ(info->Fields()[i].m_type.m_type, expected[i].second);
        }
        EXPECT_EQ(info->Fields()[3].m_type.m_elementType->m_type, QmMeta::FieldType::tString);

        // The offsets reach the fields of an object other than the prototype.
        Example b;
        // Offsets count from the ObjectBase part of the object, so the pointer is converted to
        // that base before it is treated as bytes.
        const char* base = reinterpret_cast<const char*>(static_cast<QmMeta::ObjectBase*>(&b));
        EXPECT_EQ(base + info->Fields()[1].m_offset, reinterpret_cast<const char*>(&b.m_text));
        EXPECT_EQ(base + info->Fields()[5].m_offset, reinterpret_cast<const char*>(&b.m_inner));
    }

    TEST(QmMetaInfoTest, SmartEnumFieldCarriesItsTableAndAccessor)
    {
        One<Color> record;
        // This reference relies on the cache keeping the description alive, since the InfoPtr it
        // is taken from is not held here.
        const QmMeta::Field& field = record.MetaInfo()->Fields().at(0);
        ASSERT_EQ(field.m_type.m_type, QmMeta::FieldType::tSmartEnum);
        EXPECT_EQ(field.m_type.m_enumInfo->m_rawInfo, &Color::RawInfo());
        EXPECT_EQ(field.m_type.m_enumInfo->m_typeIdName, typeid(Color).name());
        EXPECT_EQ(field.m_type.m_enumInfo->m_accessor(&record.m_value), static_cast<QmMeta::SmartEnum*>(&record.m_value));
    }

    TEST(QmMetaArrayTest, ArrayOfStringsSizesAndReachesElements)
    {
        std::vector<std::string> v;
        QmMeta::ArrayT<std::string> arr(&v);
        EXPECT_EQ(arr.Size(), 0u);
        arr.Resize(3);
        ASSERT_EQ(v.size(), 3u);
        EXPECT_EQ(v[2], "");
        EXPECT_EQ(arr.At(1), &v[1]);
        // Valid indexes are 0 to 2 here, so 3 is the first one refused. AtObj serves elements that
        // are records and refuses a string even at the valid index 0.
        EXPECT_EXIT(arr.At(3), KilledBySignal(SIGTERM), HasSubstr(FatalMessage("index < m_vec.size()")));
        EXPECT_EXIT(arr.AtObj(0), KilledBySignal(SIGTERM), HasSubstr(FatalMessage("c_isObj")));
        EXPECT_EXIT(QmMeta::ArrayT<int>(nullptr), KilledBySignal(SIGTERM), HasSubstr(FatalMessage("p != 0")));
    }

    TEST(QmMetaInfoDeathTest, BrokenDescriptionsAreFatal)
    {
        // The inherited MakeMetaInfo describes ExampleBase, so m_lost would be left out silently.
        // MetaInfo() notices that the described type is not the object's own and ends with a
        // message naming both.
        NoOwnDescription inherited;
        EXPECT_EXIT(inherited.MetaInfo(), KilledBySignal(SIGTERM),
                    HasSubstr(FatalMessage(std::string("Record type ") + typeid(NoOwnDescription).name() +
                                           " has no description of its own; its MakeMetaInfo describes " +
                                           typeid(ExampleBase).name())));
        NullDescription null;
        EXPECT_EXIT(null.MetaInfo(), KilledBySignal(SIGTERM), HasSubstr(FatalMessage("p != 0")));
        EXPECT_EXIT(QmMeta::DefaultMetaCache::Put(QmMeta::InfoPtr()), KilledBySignal(SIGTERM),
                    HasSubstr(FatalMessage("info")));
        EXPECT_EXIT(QmMeta::Info(static_cast<Empty*>(nullptr)), KilledBySignal(SIGTERM),
                    HasSubstr(FatalMessage("pObj != 0")));
    }

    TEST(QmMetaInfoDeathTest, InconsistentFieldTypesAreFatal)
    {
        using QmMeta::FieldType;
        Inner inner;
        const QmMeta::InfoPtr info = inner.MetaInfo();
        // The void pointer must first become an Inner pointer again, the type it was made from;
        // only then can the compiler find the ObjectBase part.
        const FieldType::ObjectExtractFn extract = [](void* p) { return static_cast<QmMeta::ObjectBase*>(static_cast<Inner*>(p)); };
        // Each call breaks a rule of one constructor: the code must suit the constructor used, and
        // the description, extractor or array function that goes with it must be set. In the enum
        // case the pointer is null as well, but the message shows that the code is checked first.
        EXPECT_EXIT(FieldType(FieldType::tInt, extract, info), KilledBySignal(SIGTERM),
                    HasSubstr(FatalMessage("t == tComplexType")));
        EXPECT_EXIT(FieldType(FieldType::tComplexType, FieldType::ObjectExtractFn(), info), KilledBySignal(SIGTERM),
                    HasSubstr(FatalMessage("m_complexType && m_objExtract")));
        EXPECT_EXIT(FieldType(FieldType::tInt, boost::shared_ptr<const QmMeta::EnumMetaInfo>()), KilledBySignal(SIGTERM),
                    HasSubstr(FatalMessage("m_type == tSmartEnum")));
        EXPECT_EXIT(FieldType(FieldType::tInt, FieldType(FieldType::tInt), &QmMeta::InfoTypeExtractor::MakeArray<int>),
                    KilledBySignal(SIGTERM), HasSubstr(FatalMessage("t == tVector")));
        EXPECT_EXIT(FieldType(FieldType::tVector, FieldType(FieldType::tInt), FieldType::MakeArrayFn()),
                    KilledBySignal(SIGTERM), HasSubstr(FatalMessage("fn")));
    }
}
