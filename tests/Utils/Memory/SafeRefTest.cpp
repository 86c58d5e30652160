/*
 * Exercises counted references to an interface and the server that counts them. Each reference
 * reports to its owner when it starts and stops pointing, and the server looks at the remaining
 * count when it is destroyed: leftovers clear the caller's flag if there is one and are fatal
 * otherwise. With a debug callback set, the server also keeps a registry of references by address
 * and reports each count to the callback. Leaks are staged with references that are never
 * destroyed, and fatal outcomes run in child processes that must die by SIGTERM.
 */
#include <atomic>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <new>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Memory/SafeRef.h"

namespace
{
    using testing::AllOf;
    using testing::ElementsAre;
    using testing::HasSubstr;
    using testing::KilledBySignal;
    using testing::Not;

    class IValue
    {
    public:
        virtual ~IValue() = default;
        virtual int Get() const = 0;
    };

    using Ref = Utils::SafeRef<IValue>;

    // Acts both as the counting owner and as the object referred to. Because SafeRefServer is a
    // virtual base, the most derived class has to initialise it, so a class derived from this one
    // would need to do that itself.
    class Server : public virtual Utils::SafeRefServer, public IValue
    {
    public:
        // The flag decides what a leak does: with one, the server clears it and goes on; with
        // null, the leak is fatal.
        explicit Server(bool* pFlag = nullptr) : SafeRefServer(pFlag) {}
        Server(const std::string& name, bool* pFlag) : SafeRefServer(name, pFlag) {}

        int Get() const override { return 42; }
        // The first argument is the owner that counts, the second the interface that callers
        // reach. They are the same object here, but other tests pass two different ones or a null
        // owner.
        Ref MakeRef() { return Ref(this, this); }
    };

    std::string ServerTypeName()
    {
        // The spelling of type names depends on the compiler, so expected texts are built from
        // this and not from a literal.
        return typeid(Server).name();
    }

    // References that outlive their server on purpose. They are never
    // destroyed: counting them out would touch the dead server.
    class Abandoned
    {
    public:
        void Take(Server& server, int count)
        {
            // m_used carries on from one call to the next, so all calls on one object together may
            // take at most four references.
            for (int i = 0; i < count; ++i)
                new (m_storage[m_used++]) Ref(server.MakeRef());
        }

    private:
        // Raw bytes, so no Ref destructor runs when the storage goes away. Each row is sizeof(Ref)
        // long, a multiple of its alignment, which keeps every row aligned and not only the first.
        alignas(Ref) unsigned char m_storage[4][sizeof(Ref)];
        int m_used = 0;
    };

    // Records every count-in and count-out with the reference's address.
    class RecordingOwner : public Utils::ISafeRefOwner
    {
    public:
        // The log is shared by reference, so two owners can write to one log and a test can see
        // the order between them.
        RecordingOwner(const char* name, std::vector<std::string>& log) : m_name(name), m_log(log) {}

        void IncSafeRef(const Utils::BaseSafeRef* pRef) const override { Record("+", pRef); }
        void DecSafeRef(const Utils::BaseSafeRef* pRef) const override { Record("-", pRef); }

        // The address in decimal, so a log entry reads as owner name, sign and number.
        static std::string Addr(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

    private:
        void Record(const char* what, const Utils::BaseSafeRef* pRef) const
        {
            m_log.push_back(m_name + what + Addr(pRef));
        }

        std::string m_name;
        std::vector<std::string>& m_log;
    };

    class Value : public IValue
    {
    public:
        int Get() const override { return 7; }
    };

    TEST(SafeRefTest, CopyAndDestructionCountWithOwnAddress)
    {
        std::vector<std::string> log;
        RecordingOwner owner("A", log);
        Value value;
        std::string first;
        std::string second;
        {
            Ref original(&owner, &value);
            Ref copy(original);
            // The addresses are saved as text while both references exist, since the final check
            // runs after they are gone. Locals die in reverse order, so the copy is counted out
            // first.
            first = RecordingOwner::Addr(&original);
            second = RecordingOwner::Addr(&copy);
            EXPECT_EQ(copy->Get(), 7);
            EXPECT_EQ((*original).Get(), 7);
            EXPECT_THAT(log, ElementsAre("A+" + first, "A+" + second));
            log.clear();
        }
        EXPECT_THAT(log, ElementsAre("A-" + second, "A-" + first));
    }

    TEST(SafeRefTest, AssignmentCountsOutFromOldOwnerBeforeCountingInToNew)
    {
        std::vector<std::string> log;
        RecordingOwner a("A", log);
        RecordingOwner b("B", log);
        Value value;
        Ref target(&a, &value);
        Ref source(&b, &value);
        log.clear();

        target = source;
        const std::string t = RecordingOwner::Addr(&target);
        // Both entries carry the address of target: an assignment counts under the reference being
        // assigned to, not the one it copies from.
        EXPECT_THAT(log, ElementsAre("A-" + t, "B+" + t));

        log.clear();
        Ref& alias = target;
        target = alias; // self-assignment: out and back in
        EXPECT_THAT(log, ElementsAre("B-" + t, "B+" + t));

        log.clear();
        target = Ref();
        EXPECT_THAT(log, ElementsAre("B-" + t)); // an empty reference counts nothing in
    }

    TEST(SafeRefTest, ReferenceWithoutOwnerCountsNothing)
    {
        bool alive = false;
        {
            Server server(&alive);
            // The owner is null, so the server never hears of this reference or its copies,
            // although they do reach its value.
            Ref loose(nullptr, &server);
            Ref copy(loose);
            copy = loose;
            EXPECT_EQ(copy->Get(), 42);
            Ref empty;
            EXPECT_TRUE(empty.IsEmpty());
            EXPECT_FALSE(copy.IsEmpty());
        }
        EXPECT_TRUE(alive); // the server died with count 0
    }

    TEST(SafeRefTest, TypeInfoIsUnsupported)
    {
        Server server;
        // Const, so that the arrow below picks the const overload.
        const Ref ref = server.MakeRef();
        EXPECT_EQ(ref.GetTypeInfo(), "<unsupported>");
        EXPECT_EQ(ref->Get(), 42); // read-only operator->
        EXPECT_FALSE(Utils::SafeRefDebugModeEnabled());
    }

    TEST(SafeRefServerTest, FlagIsSetAtConstructionAndKeptWithoutLeak)
    {
        bool plain = false;
        bool named = false;
        bool late = false;
        {
            // The flag can arrive by either constructor or later through Init, and all three ways
            // must set it to true. The references are declared after the servers and so die first,
            // leaving each server a count of 0.
            Server a(&plain);
            Server b("named", &named);
            Server c;
            c.Init(&late);
            EXPECT_TRUE(plain && named && late);
            Ref r1 = a.MakeRef();
            Ref r2 = b.MakeRef();
            Ref r3 = c.MakeRef();
        }
        EXPECT_TRUE(plain);
        EXPECT_TRUE(named);
        EXPECT_TRUE(late);
    }

    TEST(SafeRefServerTest, LeakWithFlagClearsFlagInsteadOfFailing)
    {
        bool alive = false;
        // Declared outside the block so that the storage outlives the server. Three counts are
        // still open when the server dies, which turns the flag to false without ending the
        // process.
        Abandoned leaked;
        {
            Server server(&alive);
            leaked.Take(server, 3);
        }
        EXPECT_FALSE(alive);
    }

    TEST(SafeRefServerTest, DebugCallbackSeesCountsAndRegistrySurvivesReset)
    {
        Server server;
        std::vector<std::string> events;
        // Makes a callback that puts its tag before each event, showing which callback was told.
        // The reference form of boost::get throws on any other event type, so this suits only a
        // server that does not fail.
        auto recorder = [&events](const char* tag) {
            return [&events, tag](const boost::variant<Utils::SafeRefDebug::EvRef, Utils::SafeRefDebug::EvFailed>& ev) {
                const auto& ref = boost::get<Utils::SafeRefDebug::EvRef>(ev);
                events.push_back(tag + std::string(ref.m_countedIn ? "+" : "-") +
                                 RecordingOwner::Addr(ref.m_pRef));
            };
        };

        // Set before the first reference is taken, so the registry knows of each one from the
        // start. A reference counted in earlier would be fatal to remove.
        server.SetDebug(recorder("first"));
        // Kept on the heap so that it can be counted in under the first callback and out under the
        // second.
        Ref* kept = new Ref(server.MakeRef());
        const std::string k = RecordingOwner::Addr(kept);
        // The callback must be taken off before another is set, as setting one over another is
        // fatal. The registry stays, so the later delete still finds its entry.
        server.SetDebug(Utils::SafeRefDebug::CallbackFn());
        {
            Ref quiet = server.MakeRef(); // registered, but nobody is told
        }
        server.SetDebug(recorder("second"));
        delete kept; // still listed in the same registry: removing it is not fatal
        EXPECT_THAT(events, ElementsAre("first+" + k, "second-" + k));
    }

    TEST(SafeRefThreadsTest, ConcurrentCountingFromZeroBalancesOut)
    {
        // The flag is the detector: a single lost or extra count-in would leave the server with a
        // count above 0 at its end and clear it.
        bool alive = false;
        {
            Server server(&alive);
            const int c_threads = 6;
            std::atomic<int> ready{0};
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (int t = 0; t < c_threads; ++t)
            {
                threads.emplace_back([&server, &ready, &go] {
                    // Released together, so that no thread's start orders it after another's first reference.
                    ++ready;
                    // Holds each thread here until all six have reported ready, so their loops
                    // overlap.
                    while (!go)
                        std::this_thread::yield();
                    for (int i = 0; i < 5000; ++i)
                    {
                        // The count keeps falling back to 0, so threads race to be first.
                        Ref ref = server.MakeRef();
                        // Per round the count goes up by one for ref and one for copy, the
                        // assignment takes one off and puts it back, and both leave at the end: a
                        // net change of 0.
                        Ref copy(ref);
                        copy = ref;
                    }
                });
            }
            while (ready < c_threads)
                std::this_thread::yield();
            go = true;
            // The threads use the server and the two atomics by reference, so they must finish
            // before this block ends.
            for (auto& t : threads)
                t.join();
        }
        EXPECT_TRUE(alive);
    }

    TEST(SafeRefServerDeathTest, LeakTextNamesCountTypeNameAndRegistry)
    {
        const std::string type = ServerTypeName();
        // The server is declared last and so dies first, while the three references still count.
        // That number appears in the message.
        EXPECT_EXIT(
            {
                Abandoned leaked;
                Server server;
                leaked.Take(server, 3);
            },
            KilledBySignal(SIGTERM), HasSubstr(FatalMessage("~SafeRefServer 3 TYPE {" + type + "}")));

        // A named server adds a NAME part after the type.
        EXPECT_EXIT(
            {
                Abandoned leaked;
                Server server("conn", nullptr);
                leaked.Take(server, 1);
            },
            KilledBySignal(SIGTERM), HasSubstr(FatalMessage("~SafeRefServer 1 TYPE {" + type + "} NAME conn")));

        // The callback is set before the references are taken, so the registry holds both and the
        // message lists one line for each. The pointer form of boost::get gives null for the two
        // count-in events, so only the failure is printed, to the error stream that the matcher
        // reads.
        EXPECT_EXIT(
            {
                Abandoned leaked;
                Server server;
                server.SetDebug([](const boost::variant<Utils::SafeRefDebug::EvRef, Utils::SafeRefDebug::EvFailed>& ev) {
                    if (const auto* failed = boost::get<Utils::SafeRefDebug::EvFailed>(&ev))
                        std::cerr << "[callback: " << failed->m_text << "]" << std::endl;
                });
                leaked.Take(server, 2);
            },
            KilledBySignal(SIGTERM),
            AllOf(HasSubstr("[callback: ~SafeRefServer 2 TYPE {"),
                  HasSubstr(FatalMessage("~SafeRefServer 2 TYPE {" + type + "} EXTRA ~SafeRef list\nServer " + type +
                                   "; Ref <unsupported>\nServer " + type + "; Ref <unsupported>\n"))));
    }

    // The one reference is counted but was never registered, so the message gives a count of 1 and
    // has no list. Asking an empty registry for its items is itself fatal, as the misuse cases
    // below show.
    TEST(SafeRefServerDeathTest, ReferencesTakenBeforeDebuggingAddNoExtraPart)
    {
        EXPECT_EXIT(
            {
                Abandoned leaked;
                Server server;
                leaked.Take(server, 1);
                server.SetDebug([](const boost::variant<Utils::SafeRefDebug::EvRef, Utils::SafeRefDebug::EvFailed>&) {});
            },
            KilledBySignal(SIGTERM),
            AllOf(HasSubstr(FatalMessage("~SafeRefServer 1 TYPE {" + ServerTypeName() + "}")), Not(HasSubstr("EXTRA"))));
    }

    TEST(SafeRefDeathTest, MisuseIsFatalWithConditionText)
    {
        using Fn = Utils::SafeRefDebug::CallbackFn;
        const Fn someFn = [](const boost::variant<Utils::SafeRefDebug::EvRef, Utils::SafeRefDebug::EvFailed>&) {};
        struct Case
        {
            const char* text;
            // A plain function pointer cannot carry captures, so the callback is handed in as an
            // argument. Cases that need none ignore it.
            void (*run)(const Fn&);
        };
        const Case cases[] = {
            {"m_pIntf", [](const Fn&) { (void)Ref()->Get(); }},
            {"m_pIntf",
             [](const Fn&) {
                 // A const reference goes through the const overload of the arrow, which has to
                 // check for itself.
                 const Ref empty;
                 (void)empty->Get();
             }},
            {"m_pIntf", [](const Fn&) { (void)(*Ref()).Get(); }},
            {"prevVal > 0",
             [](const Fn&) {
                 Server server;
                 // No reference was ever counted in, so the previous value is 0 and the check for
                 // more than 0 fails.
                 server.DecSafeRef(nullptr);
             }},
            {"!fn",
             [](const Fn& fn) {
                 Server server;
                 server.SetDebug(fn);
                 server.SetDebug(fn);
             }},
            {"fn",
             [](const Fn&) {
                 Server server;
                 server.SetDebug(Fn());
             }},
            {"Find(pRef) == m_list.end()",
             [](const Fn& fn) {
                 Server server;
                 server.SetDebug(fn);
                 // Creating the reference already registered its address, so counting the same
                 // address in again is a duplicate.
                 Ref ref = server.MakeRef();
                 server.IncSafeRef(&ref);
             }},
            {"i != m_list.end()",
             [](const Fn& fn) {
                 Server server;
                 // Taken before debugging starts, so it is missing from the registry. It dies
                 // before the server, and the failure comes when its count-out cannot find it.
                 Ref ref = server.MakeRef();
                 server.SetDebug(fn);
             }},
            {"m_list.size() > 0",
             [](const Fn&) {
                 Utils::SafeRefServerDebug registry;
                 (void)registry.GetItemsInfo();
             }},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            EXPECT_EXIT(c.run(someFn), KilledBySignal(SIGTERM), HasSubstr(FatalMessage(c.text)));
        }
    }
}
