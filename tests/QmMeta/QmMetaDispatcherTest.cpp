/*
 * Walks small records with DispatchMeta and compares the calls a processor receives with an
 * expected list, line by line. The records cover one base, a base of a base, a nested record and
 * vectors. RecordingProcessor turns each callback into a string and can also steer the walk, by
 * declining a nested record or resizing a vector. The death tests feed the dispatcher input it
 * must refuse and expect a child process to end by SIGTERM with a given message.
 */
#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QmMeta/QmMetaDispatcher.h"
#include "QmMetaTestRecords.h"
#include "Support/FatalText.h"

namespace QmMetaTest
{
    class WithB : public QmMeta::Object
    {
    public:
        QmMeta::InfoPtr MakeMetaInfo() override
        {
            // The description takes its type from the static type of this, here WithB, even when
            // the object is really an R or a Deep. That lets a derived class reuse this method for
            // its base part.
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("b", &m_b);
            return info;
        }
        int m_b = 0;
    };

    class WithN : public QmMeta::Object
    {
    public:
        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("n", &m_n);
            return info;
        }
        int m_n = 0;
    };

    class WithD : public QmMeta::Object
    {
    public:
        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("d", &m_d);
            return info;
        }
        std::string m_d;
    };

    // The record R: a base description with b, then f1 .. f4.
    class R : public WithB
    {
    public:
        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            // The qualified call bypasses virtual dispatch. A plain MakeMetaInfo() would resolve
            // to R's own override and recurse without end.
            info->SetBase(WithB::MakeMetaInfo());
            info->Add("f1", &m_f1);
            info->Add("f2", &m_f2);
            info->Add("f3", &m_f3);
            info->Add("f4", &m_f4);
            return info;
        }
        int m_f1 = 0;
        WithN m_f2;
        std::vector<std::string> m_f3{"x", "y"};
        std::vector<WithD> m_f4{WithD()};
    };

    // Base of a base: WithB <- Middle <- Deep.
    class Middle : public WithB
    {
    public:
        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->SetBase(WithB::MakeMetaInfo());
            info->Add("m", &m_m);
            return info;
        }
        int m_m = 0;
    };

    class Deep : public Middle
    {
    public:
        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->SetBase(Middle::MakeMetaInfo());
            info->Add("z", &m_z);
            return info;
        }
        int m_z = 0;
    };

    // A record whose field carries a type code outside the known range, used to reach the
    // dispatcher's bad type check. The code is overwritten after Add, because Add derives a valid
    // one from the type of m_x.
    class BadCode : public QmMeta::Object
    {
    public:
        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_x", &m_x);
            // No registration can produce a code above 16; forge one.
            const_cast<QmMeta::Field&>(info->Fields()[0]).m_type.m_type = static_cast<QmMeta::FieldType::Type>(17);
            return info;
        }
        int m_x = 0;
    };

    // A smart enum is accepted as a plain field, but a walk over a vector of them ends in the
    // fatal c_isObj check. The one element gives the walk an item to fail on.
    class EnumVector : public QmMeta::Object
    {
    public:
        QmMeta::InfoPtr MakeMetaInfo() override
        {
            boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
            info->Add("m_colors", &m_colors);
            return info;
        }
        std::vector<Color> m_colors{Color()};
    };
}

namespace
{
    using namespace QmMetaTest;
    using testing::ElementsAre;
    using testing::HasSubstr;
    using testing::KilledBySignal;

    // Records every call as one line.
    class RecordingProcessor
    {
    public:
        std::vector<std::string> m_calls;
        bool m_descend = true;
        // The largest size_t means leave vectors as they are; any other value, 0 included, is
        // applied to each vector in VectorBegin.
        std::size_t m_resizeTo = static_cast<std::size_t>(-1);
        QmMeta::SmartEnum* m_lastEnum = nullptr;

        void RootBegin(QmMeta::ObjectBase*, const QmMeta::InfoPtr& info) { m_calls.push_back("RootBegin " + info->TypeName()); }
        void Begin() { m_calls.push_back("Begin"); }
        void End(const std::wstring& suffix) { m_calls.push_back(suffix.empty() ? "End" : "End with suffix"); }

        template <class T>
        void FieldSimple(const QmMeta::DispatchedField& f, T*)
        {
            m_calls.push_back("Field " + f.m_field.m_name);
        }

        // For a SmartEnum pointer this overload wins over the template above, since a non-template
        // is preferred when both match exactly. Without it enums would be recorded as Field lines
        // and m_lastEnum would stay null.
        void FieldSimple(const QmMeta::DispatchedField& f, QmMeta::SmartEnum* value)
        {
            m_lastEnum = value;
            m_calls.push_back("Enum " + f.m_field.m_name);
        }

        bool FieldComplex(const QmMeta::DispatchedField& f, QmMeta::ObjectBase*)
        {
            m_calls.push_back("Complex " + f.m_field.m_name);
            return m_descend;
        }

        void VectorBegin(const QmMeta::DispatchedVector& v)
        {
            // The size changes inside the callback, so the walk must take the element count only
            // after VectorBegin has returned.
            if (m_resizeTo != static_cast<std::size_t>(-1))
                v.m_vector->Resize(m_resizeTo);
            m_calls.push_back("VectorBegin " + v.m_field.m_name);
        }

        template <class T>
        void VectorItemSimple(const QmMeta::DispatchedVector& v, std::size_t index, T*)
        {
            m_calls.push_back("Item " + v.m_field.m_name + "[" + std::to_string(index) + "]");
        }

        void VectorItemComplexEnd(const QmMeta::DispatchedVector& v, std::size_t index)
        {
            m_calls.push_back("ItemEnd " + v.m_field.m_name + "[" + std::to_string(index) + "]");
        }

        void VectorEnd(const QmMeta::DispatchedVector& v) { m_calls.push_back("VectorEnd " + v.m_field.m_name); }
    };

    TEST(QmMetaDispatcherTest, WalksBaseFieldsNestedRecordsAndVectorsInOrder)
    {
        R record;
        RecordingProcessor p;
        QmMeta::DispatchMeta(&record, p, true);
        // Base fields come first, between Begin and End. The nested f2 is announced by Complex and
        // closed by End, without a Begin, while the record element of f4 opens with Begin and
        // closes with ItemEnd. The final End belongs to RootBegin.
        EXPECT_THAT(p.m_calls,
                    ElementsAre("RootBegin QmMetaTest::R", "Begin", "Field b", "End", "Field f1", "Complex f2",
                                "Field n", "End", "VectorBegin f3", "Item f3[0]", "Item f3[1]", "VectorEnd f3",
                                "VectorBegin f4", "Begin", "Field d", "ItemEnd f4[0]", "VectorEnd f4", "End"));
    }

    TEST(QmMetaDispatcherTest, WithoutBaseTheBaseBlockIsSkipped)
    {
        R record;
        RecordingProcessor p;
        QmMeta::DispatchMeta(&record, p, false);
        // Index 0 is RootBegin. With the flag off the next line is already f1, where the walk with
        // bases has Begin.
        EXPECT_EQ(p.m_calls.at(1), "Field f1");
    }

    TEST(QmMetaDispatcherTest, NestedRecordIsSkippedWhenTheProcessorDeclines)
    {
        One<Inner> record;
        RecordingProcessor p;
        p.m_descend = false;
        QmMeta::DispatchMeta(&record, p, true);
        // The single End closes the root: a declined record gets neither field calls nor an End of
        // its own.
        EXPECT_THAT(p.m_calls, ElementsAre("RootBegin QmMetaTest::One", "Complex m_value", "End"));
    }

    TEST(QmMetaDispatcherTest, ElementsAreCountedAfterVectorBegin)
    {
        One<std::vector<int>> record;
        RecordingProcessor p;
        p.m_resizeTo = 3;
        QmMeta::DispatchMeta(&record, p, true);
        EXPECT_THAT(p.m_calls, ElementsAre(testing::_, "VectorBegin m_value", "Item m_value[0]", "Item m_value[1]",
                                           "Item m_value[2]", "VectorEnd m_value", "End"));

        // The record still holds the three elements from the first walk, so this checks shrinking
        // to 0 before an item is visited.
        RecordingProcessor empty;
        empty.m_resizeTo = 0;
        QmMeta::DispatchMeta(&record, empty, true);
        EXPECT_THAT(empty.m_calls, ElementsAre(testing::_, "VectorBegin m_value", "VectorEnd m_value", "End"));
    }

    TEST(QmMetaDispatcherTest, EmptyRecordGivesRootBeginAndEndOnly)
    {
        Empty record;
        RecordingProcessor p;
        QmMeta::DispatchMeta(&record, p, true);
        EXPECT_THAT(p.m_calls, ElementsAre("RootBegin QmMetaTest::Empty", "End"));
    }

    TEST(QmMetaDispatcherTest, DeepestBaseComesFirstEachLevelFramed)
    {
        Deep record;
        RecordingProcessor p;
        QmMeta::DispatchMeta(&record, p, true);
        // Two base levels give two Begin lines before the first field. Each base closes with its
        // own End before the fields of the class derived from it follow, which gives b, m, z.
        EXPECT_THAT(p.m_calls, ElementsAre("RootBegin QmMetaTest::Deep", "Begin", "Begin", "Field b", "End", "Field m",
                                           "End", "Field z", "End"));
    }

    TEST(QmMetaDispatcherTest, SmartEnumFieldArrivesAsItsSmartEnumPart)
    {
        One<Color> record;
        RecordingProcessor p;
        QmMeta::DispatchMeta(&record, p, true);
        // The cast gives the address of the SmartEnum part inside Color, which need not equal the
        // address of Color itself. The dispatcher must hand over that converted pointer.
        EXPECT_EQ(p.m_lastEnum, static_cast<QmMeta::SmartEnum*>(&record.m_value));
        EXPECT_EQ(p.m_calls.at(1), "Enum m_value");
    }

    TEST(QmMetaDispatcherDeathTest, BrokenWalksAreFatal)
    {
        // One processor serves all the checks below: each walk runs in a child process, so the
        // calls it records never reach this copy.
        RecordingProcessor p;
        EXPECT_EXIT(QmMeta::DispatchMeta(static_cast<QmMeta::ObjectBase*>(nullptr), p, true), KilledBySignal(SIGTERM),
                    HasSubstr(FatalMessage("pObj != 0")));
        BadCode bad;
        EXPECT_EXIT(QmMeta::DispatchMeta(&bad, p, true), KilledBySignal(SIGTERM),
                    HasSubstr(FatalMessage("false && \"Bad type\"")));
        EnumVector enums;
        EXPECT_EXIT(QmMeta::DispatchMeta(&enums, p, true), KilledBySignal(SIGTERM), HasSubstr(FatalMessage("c_isObj")));
        Inner inner;
        // DispatchMeta has no parameter for a description, so the null one goes to DoImpl
        // directly.
        EXPECT_EXIT(QmMeta::MetaDispatcher<RecordingProcessor>::DoImpl(&inner, nullptr, p, true,
                                                                       QmMeta::MetaDispatcher<RecordingProcessor>::TypedCallContext()),
                    KilledBySignal(SIGTERM), HasSubstr(FatalMessage("pObj && info")));
    }

    struct CountingContext
    {
        int m_calls = 0;
        template <class T>
        void Call(T*)
        {
            ++m_calls;
        }
    };

    TEST(QmMetaDispatcherDeathTest, CodeWithoutHandlerIsFatal)
    {
        struct Tag
        {
        };
        const QmMeta::TypedCall<Tag, CountingContext> table;
        CountingContext context;
        int value = 0;
        // A handled code comes first to show that the table works at all. The failure below is
        // then due to tVector, whose numeric value is the 15 in the message.
        table.Dispatch(QmMeta::FieldType::tInt, &value, context);
        EXPECT_EQ(context.m_calls, 1);
        EXPECT_EXIT(table.Dispatch(QmMeta::FieldType::tVector, &value, context), KilledBySignal(SIGTERM),
                    HasSubstr(FatalMessage("Can't dispatch type 15")));
    }
}
