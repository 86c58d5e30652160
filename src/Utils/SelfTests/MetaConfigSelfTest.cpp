/*
 * Tests MetaConfig and its loader in two parts, both run by MetaConfig::RunTest. The first loads a
 * sample description into a TestLapd, checks two of its fields and saves it again. The second
 * creates a SyntaxTestClass, whose constructor loads short texts into a small schema and compares
 * each outcome with the expected one. In both, the fields are added first, then Complete() is
 * called, and only then is text loaded.
 */
#include <iostream>
#include <memory>

#include <QString>

#include "ESS/TutAssert.h"
#include "Utils/Formats/MetaConfig.h"
#include "Utils/Formats/StringList.h"

namespace Utils
{
    namespace
    {
        // A test description read from settings lines; the schema is built on
        // first use, by the most derived AddFields.
        class TestBasic
        {
        public:
            TestBasic() : m_config(true) {}
            virtual ~TestBasic() = default;

            // m_config writes into the fields handed to Add, so a copied schema would still refer
            // to the fields of the source object.
            TestBasic(const TestBasic&) = delete;
            TestBasic& operator=(const TestBasic&) = delete;

            void Load(const StringList& lines)
            {
                MakeComplete();
                m_config.LoadFrom(MetaConfigLoader(lines, true));
            }

            QString ListAllFields()
            {
                MakeComplete();
                return m_config.ListAllFields();
            }

            void SaveTo(StringList& lines)
            {
                MakeComplete();
                m_config.SaveTo(lines);
            }

            QString TestName;
            QString LogFileName;
            int TimeToRunMs = 0;

        protected:
            virtual void AddFields()
            {
                m_config.Add(TestName, "TestName", "Test name, formal");
                m_config.Add(TimeToRunMs, "TimeToRunMs", "Time to run in ms");
                m_config.Add(LogFileName, "LogFileName", "");
            }

            MetaConfig m_config;

        private:
            // Load, ListAllFields and SaveTo call this before they touch m_config. The constructor
            // could not do it: a virtual call there stops at TestBasic::AddFields, and DropPackets
            // would be missing from the schema.
            void MakeComplete()
            {
                if (m_completed)
                    return;
                AddFields();
                m_config.Complete();
                m_completed = true;
            }

            bool m_completed = false;
        };

        class TestLapd : public TestBasic
        {
        public:
            bool DropPackets = false;

        protected:
            void AddFields() override
            {
                // Without the base call, "TestName" and the other common fields would be unknown
                // names when the lines are loaded.
                TestBasic::AddFields();
                m_config.Add(DropPackets, "DropPackets", "Enable drop L2 packets");
            }
        };

        // The test named by the first line, loaded from all of them.
        std::unique_ptr<TestLapd> ExecTest(const StringList& lines)
        {
            // This loader only looks at the first line to check the type. Load parses the same
            // lines again, so TestName is also filled like any other field.
            const MetaConfigLoader loader(lines, true);
            TUT_ASSERT(loader.NameAt(0) == "TestName");
            if (loader.ValueAt(0) != "TestLapd")
                TUT_ASSERT(0 && "Bad test type");
            auto test = std::make_unique<TestLapd>();
            test->Load(lines);
            return test;
        }

        // The loader's continuation, comment and duplicate rules and the
        // schema's conversions, one small text at a time.
        class SyntaxTestClass
        {
        public:
            // One value for success and one for each exception type that ConfigOk maps, so an
            // expected failure is compared just like a success.
            enum Result
            {
                NoErrSt = 0,
                SyntaxErrSt = 1,
                DuplicateNameSt = 2,
                BadConversionSt = 3,
                UnknownFieldNameSt = 4,
            };

            SyntaxTestClass() : m_config(true)
            {
                m_config.Add(m_optBool, "optBool", "");
                m_config.Add(m_optInt, "optInt", "");
                m_config.Add(m_optQString, "optQString", "");
                m_config.Complete();

                // The mark at the line end joins "t" and "rue" without a gap, giving "true".
                StringList configOk1;
                configOk1 << "optBool = t\\" << "rue" << "optInt = 1";
                TUT_ASSERT(ConfigOk(configOk1) == NoErrSt);

                // A line with just the mark and a comment keeps the value going. The lines "text"
                // and "end" have no name of their own, so they can pass only as continuations.
                StringList configOk2;
                configOk2 << "optQString = begin \\" << "\\ //comment" << "text \\" << "end";
                TUT_ASSERT(ConfigOk(configOk2) == NoErrSt);

                // A line of the form "name = value" starts a new field even after a continuation
                // mark; otherwise optBool would have to convert "1 optQString = text".
                StringList configOk3;
                configOk3 << "optBool = 1 \\" << "optQString = text";
                TUT_ASSERT(ConfigOk(configOk3) == NoErrSt);

                // The values are checked here as well: a value may begin on the next line, a new
                // name ends the one before, and a mark on the very last line is harmless.
                StringList configOk4;
                configOk4 << "optBool = \\" << "true\\" << "optInt = 100\\" << "optQString = text\\";
                TUT_ASSERT(ConfigOk(configOk4) == NoErrSt);
                TUT_ASSERT(m_optBool);
                TUT_ASSERT(m_optInt == 100);
                TUT_ASSERT(m_optQString == "text");

                // Quoted and plain pieces may be mixed in one continued value. The case covers
                // acceptance only, not the resulting text.
                StringList configOk5;
                configOk5 << "optQString = \"begin \t\"\\" << "\"text \"\\" << "end";
                TUT_ASSERT(ConfigOk(configOk5) == NoErrSt);

                // The first line has no mark, so its value ends there and the lone mark below has
                // nothing to continue.
                StringList configWr1;
                configWr1 << "optQString = begin " << "\\" << "text \\" << "end";
                TUT_ASSERT(ConfigOk(configWr1) == SyntaxErrSt);

                // "text " ends the value for want of a mark, which leaves "optBool" as a line of
                // its own without "=".
                StringList configWr2;
                configWr2 << "optQString = some \\" << "text " << "optBool";
                TUT_ASSERT(ConfigOk(configWr2) == SyntaxErrSt);

                StringList configWr3;
                configWr3 << "optQString = text" << "optQString = text2" << "optBool = T";
                TUT_ASSERT(ConfigOk(configWr3) == DuplicateNameSt);

                StringList configWr4;
                configWr4 << "optInt = text";
                TUT_ASSERT(ConfigOk(configWr4) == BadConversionSt);

                // A name outside the schema is an error, not skipped; RunTest's sample lines
                // depend on this to prove their names were recognised.
                StringList configWr5;
                configWr5 << "optQString = text" << "_unknownOpt_ = text2";
                TUT_ASSERT(ConfigOk(configWr5) == UnknownFieldNameSt);
            }

        private:
            // Exceptions other than the four mapped ones pass through.
            Result ConfigOk(const StringList& lines)
            {
                try
                {
                    // The loader is built as the argument, so errors thrown by its constructor
                    // come before LoadFrom sees the schema.
                    m_config.LoadFrom(MetaConfigLoader(lines, true));
                    return NoErrSt;
                }
                catch (const MetaConfigLoader::SyntaxError&)
                {
                    return SyntaxErrSt;
                }
                catch (const MetaConfigLoader::DuplicateName&)
                {
                    return DuplicateNameSt;
                }
                catch (const MetaConfig::BadConversion&)
                {
                    return BadConversionSt;
                }
                catch (const MetaConfig::UnknownFieldName&)
                {
                    return UnknownFieldNameSt;
                }
            }

            MetaConfig m_config;
            bool m_optBool = false;
            int m_optInt = 0;
            QString m_optQString;
        };
    }

    void MetaConfig::RunTest(bool quiet)
    {
        StringList lines;
        // The sample also covers three tolerances: a comment after a value, an empty value, and a
        // name in different case, since "LogFileNAME" has to find the field "LogFileName".
        lines << "TestName = TestLapd  // comment..."
              << "TimeToRunMs = 100"
              << "DropPackets = true"
              << "LogFileNAME =";
        const std::unique_ptr<TestLapd> pTest = ExecTest(lines);
        TestLapd& test = *pTest;
        TUT_ASSERT(test.TestName == "TestLapd");
        TUT_ASSERT(test.DropPackets);

        if (!quiet)
            std::cout << test.ListAllFields().toStdString() << "\n\n" << std::flush;

        // Saving runs in quiet mode too, so a failure in it still shows; the saved lines are not
        // compared with anything.
        StringList saved;
        test.SaveTo(saved);
        if (!quiet)
        {
            for (const QString& line : saved)
                std::cout << line.toStdString();
            std::cout << std::flush;
        }

        // Creating the object runs all the syntax cases.
        const SyntaxTestClass syntax;
    }
}
