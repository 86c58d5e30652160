/*
 * Exercises the state machine Utils::Fsm from building its table to its fatal checks. A test adds
 * directions (begin state, end state, handler) and sends events with DoEvent, which picks a
 * direction, runs its handler and then applies or checks the end state. Recorder supplies the
 * callables and logs their calls in order, so most dispatch tests compare one list of strings.
 * Directions must be added before the first event, because that event closes the table. Broken
 * rules end the process, so those tests run their code in a child process and match the signal and
 * the text.
 */
#include "Utils/Base/Fsm.h"

#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/FatalText.h"
#include "Utils/Text/StringConv.h"

// Named namespaces keep the readable class names in the expected texts stable.
namespace FsmTestEvents
{
    // The event type the machines are built on. Handlers and callables receive events as
    // references to it, while the machine selects directions by the dynamic class.
    class EvBase : public Utils::FsmBaseEvent
    {
    };

    class EvA : public EvBase
    {
    };

    class EvB : public EvBase
    {
    };

    // Derived from a registered class, yet a class of its own for the machine.
    class EvADerived : public EvA
    {
    };

    namespace Inner
    {
        // Nested one namespace deeper than the other events, so the text tests can show that every
        // enclosing name is dropped.
        class EvPing : public EvBase
        {
        };
    } // namespace Inner

    enum St : int
    {
        // Zero is also the value of _AnyState_, which lets the equality test prove that a plain
        // state and a special one are kept apart.
        stIdle = 0,
        stOne = 1,
        stTwo = 2,
        stThree = 3,
        // A negative value makes sure that states without a name are printed as signed decimals.
        stNeg = -2,
    };
} // namespace FsmTestEvents

// Lives outside any namespace, so its type name has no qualifier to strip.
class FsmTestTopLevelEvent : public FsmTestEvents::EvBase
{
};

namespace
{
    using namespace FsmTestEvents;
    using testing::ElementsAre;
    using testing::IsEmpty;
    using testing::KilledBySignal;

    using Machine = Utils::Fsm<EvBase, St>;
    using Spec = Utils::FsmSpecState;
    using Handler = std::function<void(const EvBase&)>;

    // These constants have the type Spec::Enum, not St, and that type is what tells a State to be
    // a special one instead of an ordinary state with the same number.
    const Spec::Enum c_any = Spec::_AnyState_;
    const Spec::Enum c_same = Spec::_SameState_;
    const Spec::Enum c_dynamic = Spec::_DynamicState_;
    // The machines here have a single table, at index 0; index 1 is refused in the fatal cases
    // below.
    const Utils::FsmTable c_table0(0);

    std::string StateName(St s)
    {
        // Only stOne has a real name, which is enough for the duplicate test that expects "One" in
        // the text instead of 1.
        return s == stOne ? "One" : "?";
    }

    std::string Name(const EvBase& ev)
    {
        return Utils::WstringToUtf8(ev.TypeName());
    }

    // Collects what the machine calls, in order.
    class Recorder
    {
    public:
        // Handlers, the no-direction callable and the state-change callable all append here, so
        // the order of entries is the order of calls across the three kinds.
        std::vector<std::string> m_log;
        // Does not own the machine; the pointer Make returns does. The callables capture this
        // recorder by address, so it has to stay in place and outlive the machine, which is why
        // tests declare it first.
        Machine* m_fsm = nullptr; // set once the machine exists, to see its state from callbacks

        Machine::NoDirectionFn NoDirection()
        {
            return [this](const EvBase& ev) { m_log.push_back("nodir " + Name(ev)); };
        }

        Machine::ChangeStateFn Change()
        {
            return [this](St oldState, St newState)
            {
                // Reading the state back from the machine shows that it has already changed when
                // the callable runs: a move from 1 to 2 logs "change 1->2 now 2", not "now 1".
                m_log.push_back(fmt::format("change {}->{} now {}", static_cast<int>(oldState),
                                            static_cast<int>(newState), static_cast<int>(m_fsm->GetState())));
            };
        }

        Handler Run(const std::string& name)
        {
            // The name is captured by value because the handler is stored in the machine and runs
            // long after the argument is gone.
            return [this, name](const EvBase& ev) { m_log.push_back(name + " " + Name(ev)); };
        }

        // Builds a machine wired to this recorder. Without withNoDirection the callable is left
        // empty, so unmatched events leave no trace. The state-name callable is empty as well,
        // which makes states appear as numbers in fatal texts.
        std::unique_ptr<Machine> Make(St state, bool firstMatch = false, bool withNoDirection = true)
        {
            auto fsm =
                std::make_unique<Machine>(state, firstMatch, withNoDirection ? NoDirection() : Machine::NoDirectionFn(),
                                          Change(), Machine::StateNameFn());
            // Must be set before any event or SetState, since the state-change callable
            // dereferences it. The initial state is not reported as a change, so setting it after
            // construction is early enough.
            m_fsm = fsm.get();
            return fsm;
        }
    };

    // ---- Scoring ----

    enum class EvKind
    {
        A,
        B,
        Any,
    };

    struct DirSpec
    {
        EvKind ev;
        bool anyBegin;
        // Ignored when anyBegin is true; the specs for any state fill it with stIdle.
        St begin;
        const char* name;
    };

    // The event class is a template argument of Add, so it must be fixed at compile time; only the
    // begin state is chosen here at run time. The end is the same state in both branches, so
    // scoring tests never move the machine.
    template <class TEv> void AddFor(Machine& fsm, const DirSpec& d, const Handler& h)
    {
        if (d.anyBegin)
        {
            fsm.Add<TEv>(c_any, c_same, h);
        }
        else
        {
            fsm.Add<TEv>(d.begin, c_same, h);
        }
    }

    void AddDir(Machine& fsm, const DirSpec& d, Recorder& rec)
    {
        const Handler h = rec.Run(d.name);
        // Turns the run-time kind into the matching template argument, so that the test cases can
        // be plain data.
        switch (d.ev)
        {
        case EvKind::A:
            AddFor<EvA>(fsm, d, h);
            break;
        case EvKind::B:
            AddFor<EvB>(fsm, d, h);
            break;
        case EvKind::Any:
            AddFor<Utils::FsmAnyEvent>(fsm, d, h);
            break;
        }
    }

    TEST(FsmScoringTest, BestDirectionRunsWhateverTheOrderOfAdding)
    {
        // Directions are named after their score in state stOne for EvA:
        // 4 state+event, 3 any state+event, 2 state+any event, 1 any+any.
        const DirSpec s4{EvKind::A, false, stOne, "s4"};
        const DirSpec s3{EvKind::A, true, stIdle, "s3"};
        const DirSpec s2{EvKind::Any, false, stOne, "s2"};
        const DirSpec s1{EvKind::Any, true, stIdle, "s1"};
        const DirSpec otherState{EvKind::A, false, stTwo, "otherState"};
        const DirSpec otherEvent{EvKind::B, false, stOne, "otherEvent"};
        const DirSpec otherStateAny{EvKind::Any, false, stTwo, "otherStateAny"};

        struct Case
        {
            const char* what;
            bool firstMatch;
            St state;
            std::vector<DirSpec> dirs;
            const char* expected; // the handler that ran, or "nodir"
        };
        // With best match the whole list counts. In "lower score first, higher later" the scores
        // in stOne are 0, 1, 3 and 2, so s3 runs although s2 was added last. With first match the
        // first non-zero score wins: for otherEvent, s1, s4 the scores are 0, 1 and 4, and s1
        // runs.
        const std::vector<Case> cases = {
            {"4 beats 3 added first", false, stOne, {s3, s4}, "s4"},
            {"4 beats 3 added later", false, stOne, {s4, s3}, "s4"},
            {"3 applies in another state", false, stTwo, {s4, s3}, "s3"},
            {"3 beats 2", false, stOne, {s2, s3}, "s3"},
            {"2 beats 1", false, stOne, {s1, s2}, "s2"},
            {"1 alone", false, stOne, {s1}, "s1"},
            {"4 beats all lower ones", false, stOne, {s1, s2, s3, s4}, "s4"},
            {"4 first stops the scan", false, stOne, {s4, s1, s2, s3}, "s4"},
            {"lower score first, higher later", false, stOne, {otherState, s1, s3, s2}, "s3"},
            {"other state and other event do not fit", false, stOne, {otherState, otherEvent, otherStateAny}, "nodir"},
            {"first match: any state before exact", true, stOne, {s3, s4}, "s3"},
            {"first match: any+any before exact", true, stOne, {otherEvent, s1, s4}, "s1"},
            {"first match: skips what does not fit", true, stOne, {otherState, otherStateAny, s2, s4}, "s2"},
            {"first match: nothing fits", true, stOne, {otherState, otherEvent}, "nodir"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            Recorder rec;
            // A new machine for each case, because the event sent below closes the table to
            // further directions.
            auto fsm = rec.Make(c.state, c.firstMatch);
            for (const DirSpec& d : c.dirs)
            {
                AddDir(*fsm, d, rec);
            }
            fsm->DoEvent(EvA(), c_table0);
            // ElementsAre demands exactly one entry, so a second handler, or a handler together
            // with the no-direction callable, would fail the case.
            EXPECT_THAT(rec.m_log, ElementsAre(std::string(c.expected) + " EvA"));
            EXPECT_EQ(fsm->GetState(), c.state);
        }
    }

    TEST(FsmScoringTest, CompareGivesTheScoreOfOneDirection)
    {
        const Handler noop = [](const EvBase&) {};
        using ADir = Machine::Dir<EvA, Handler>;
        using AnyDir = Machine::Dir<Utils::FsmAnyEvent, Handler>;
        // The directions are built by hand, without a machine, so that the score itself can be
        // checked and not only the winner it leads to.
        const ADir stOneA(Machine::State(stOne), Machine::State(c_same), noop);
        const ADir anyA(Machine::State(c_any), Machine::State(c_same), noop);
        const AnyDir stOneAny(Machine::State(stOne), Machine::State(c_same), noop);
        const AnyDir anyAny(Machine::State(c_any), Machine::State(c_same), noop);
        // Compare takes the event class as its typeid name, the same text a direction is matched
        // by.
        const std::string a = typeid(EvA).name();
        const std::string b = typeid(EvB).name();

        struct Case
        {
            // A reference, so the four directions above must outlive the list of cases.
            const Machine::IDir& dir;
            St state;
            std::string evType;
            Machine::CmpResult expected;
        };
        // A state or event that does not fit gives 0 at once and never a partial score: stOneA
        // scores 4 for its own pair, but 0 when only the state or only the event fits.
        const std::vector<Case> cases = {
            {stOneA, stOne, a, 4}, {stOneA, stTwo, a, 0},   {stOneA, stOne, b, 0},   {anyA, stTwo, a, 3},
            {anyA, stTwo, b, 0},   {stOneAny, stOne, b, 2}, {stOneAny, stTwo, a, 0}, {anyAny, stTwo, b, 1},
        };
        for (size_t i = 0; i < cases.size(); ++i)
        {
            SCOPED_TRACE(i);
            const Case& c = cases[i];
            EXPECT_EQ(Machine::Compare(c.state, c.evType, c.dir), c.expected);
        }
        EXPECT_FALSE(stOneA.AnyEvent());
        EXPECT_TRUE(anyAny.AnyEvent());
    }

    TEST(FsmScoringTest, EventsMatchByExactClassOnly)
    {
        Recorder rec;
        auto fsm = rec.Make(stOne);
        fsm->Add<EvA>(stOne, c_same, rec.Run("a"));
        // EvADerived is an EvA to the compiler, but its typeid name differs, so the direction for
        // EvA scores 0 and the event counts as unmatched.
        fsm->DoEvent(EvADerived(), c_table0);
        EXPECT_THAT(rec.m_log, ElementsAre("nodir EvADerived"));

        Recorder rec2;
        auto fsm2 = rec2.Make(stOne);
        fsm2->Add<EvA>(stOne, c_same, rec2.Run("a"));
        // Fits each event with score 1. It therefore catches EvADerived, while EvA still goes to
        // its exact direction with score 4.
        fsm2->Add<Utils::FsmAnyEvent>(c_any, c_same, rec2.Run("any"));
        fsm2->DoEvent(EvADerived(), c_table0);
        fsm2->DoEvent(EvA(), c_table0);
        EXPECT_THAT(rec2.m_log, ElementsAre("any EvADerived", "a EvA"));
    }

    // ---- Unmatched events ----

    TEST(FsmDispatchTest, UnmatchedEventReachesNoDirectionCallableAsTheSameObject)
    {
        // Holds the address of the event that arrived; comparing it with the one sent proves that
        // no copy was made on the way.
        const EvB* seen = nullptr;
        int changes = 0;
        Machine fsm(
            stOne, false, [&seen](const EvBase& ev) { seen = dynamic_cast<const EvB*>(&ev); },
            [&changes](St, St) { ++changes; }, Machine::StateNameFn());
        // The table needs at least one direction, since sending an event to a machine without a
        // table is fatal.
        fsm.Add<EvA>(stOne, stTwo, [](const EvA&) {});

        // A named object rather than a temporary, so its address is still valid for the comparison
        // after the call.
        const EvB ev;
        fsm.DoEvent(ev, c_table0);
        EXPECT_EQ(seen, &ev);
        EXPECT_EQ(fsm.GetState(), stOne);
        EXPECT_EQ(changes, 0);
    }

    TEST(FsmDispatchTest, UnmatchedEventIsDroppedWithoutNoDirectionCallable)
    {
        Recorder rec;
        auto fsm = rec.Make(stOne, false, false);
        fsm->Add<EvA>(stOne, stTwo, rec.Run("a"));
        fsm->DoEvent(EvB(), c_table0);
        EXPECT_THAT(rec.m_log, IsEmpty());
        EXPECT_EQ(fsm->GetState(), stOne);

        // The dropped event had no lasting effect: the next fitting event is handled and moves the
        // state as usual.
        fsm->DoEvent(EvA(), c_table0);
        EXPECT_THAT(rec.m_log, ElementsAre("a EvA", "change 1->2 now 2"));
    }

    // ---- Ends and the state-change callable ----

    TEST(FsmEndTest, OneStateEndMovesAfterTheHandler)
    {
        Recorder rec;
        auto fsm = rec.Make(stOne);
        fsm->Add<EvA>(stOne, stTwo, rec.Run("a"));
        fsm->Add<EvB>(stTwo, stTwo, rec.Run("b")); // ends where it began: no callback
        fsm->DoEvent(EvA(), c_table0);
        fsm->DoEvent(EvB(), c_table0);
        // The handler's entry precedes the change entry, so with a fixed end the machine moves
        // only after the handler has returned.
        EXPECT_THAT(rec.m_log, ElementsAre("a EvA", "change 1->2 now 2", "b EvB"));
        EXPECT_EQ(fsm->GetState(), stTwo);
    }

    TEST(FsmEndTest, SameStateEndNeverCallsBack)
    {
        Recorder rec;
        auto fsm = rec.Make(stOne);
        fsm->Add<EvA>(stOne, c_same, rec.Run("a"));
        fsm->DoEvent(EvA(), c_table0);
        fsm->DoEvent(EvA(), c_table0);
        EXPECT_THAT(rec.m_log, ElementsAre("a EvA", "a EvA"));
        EXPECT_EQ(fsm->GetState(), stOne);
    }

    TEST(FsmEndTest, DynamicEndKeepsWhatTheHandlerSet)
    {
        Recorder rec;
        auto fsm = rec.Make(stOne);
        // With a dynamic end the handler moves the machine itself. Each real change is reported
        // inside SetState, so both change entries fall between "a" and "a done"; the second move
        // to stTwo changes nothing and is silent.
        fsm->Add<EvA>(stOne, c_dynamic,
                      [&rec](const EvA&)
                      {
                          rec.m_log.push_back("a");
                          rec.m_fsm->SetState(stTwo);
                          rec.m_fsm->SetState(stTwo);
                          rec.m_fsm->SetState(stThree);
                          rec.m_log.push_back("a done");
                      });
        // A dynamic end does not oblige the handler to move: this one only logs, and the state
        // remains stThree.
        fsm->Add<EvB>(stThree, c_dynamic, rec.Run("b"));
        fsm->DoEvent(EvA(), c_table0);
        fsm->DoEvent(EvB(), c_table0);
        EXPECT_THAT(rec.m_log, ElementsAre("a", "change 1->2 now 2", "change 2->3 now 3", "a done", "b EvB"));
        EXPECT_EQ(fsm->GetState(), stThree);
    }

    TEST(FsmEndTest, ListEndAcceptsAnyStateOfTheList)
    {
        Recorder rec;
        auto fsm = rec.Make(stOne);
        // The handler picks one state of the list. The machine checks after the handler that the
        // current state is in it, and stThree is.
        fsm->Add<EvA>(stOne, Machine::State({stTwo, stThree}),
                      [&rec](const EvA&)
                      {
                          rec.m_log.push_back("a");
                          rec.m_fsm->SetState(stThree);
                      });
        // Already inside the list: the handler need not move.
        fsm->Add<EvB>(stThree, Machine::State({stTwo, stThree}), rec.Run("b"));
        fsm->DoEvent(EvA(), c_table0);
        fsm->DoEvent(EvB(), c_table0);
        EXPECT_THAT(rec.m_log, ElementsAre("a", "change 1->3 now 3", "b EvB"));
        EXPECT_EQ(fsm->GetState(), stThree);
    }

    TEST(FsmEndTest, OwnerSetStateCallsBackOnlyOnChange)
    {
        Recorder rec;
        auto fsm = rec.Make(stIdle);
        // Setting the current state again is not a change, so only the move from 0 to 2 is logged.
        fsm->SetState(stIdle);
        fsm->SetState(stTwo);
        EXPECT_THAT(rec.m_log, ElementsAre("change 0->2 now 2"));
    }

    TEST(FsmEndTest, ThrowingHandlerLeavesStateAndMachineUsable)
    {
        Recorder rec;
        auto fsm = rec.Make(stOne);
        fsm->Add<EvA>(stOne, c_dynamic,
                      [&rec](const EvA&)
                      {
                          // The move made before the throw is kept: the state is stTwo afterwards,
                          // not rolled back to stOne.
                          rec.m_fsm->SetState(stTwo);
                          throw std::runtime_error("handler failed");
                      });
        // Throws before the machine can apply the end, so stIdle is never entered and the state
        // stays stTwo.
        fsm->Add<EvB>(stTwo, stIdle, [](const EvB&) { throw std::runtime_error("before the end"); });
        fsm->Add<EvA>(stTwo, stThree, rec.Run("a2"));

        EXPECT_THROW(fsm->DoEvent(EvA(), c_table0), std::runtime_error);
        EXPECT_EQ(fsm->GetState(), stTwo);
        // The one-state end is not applied after a throw.
        EXPECT_THROW(fsm->DoEvent(EvB(), c_table0), std::runtime_error);
        EXPECT_EQ(fsm->GetState(), stTwo);

        // Not taken for re-entry, and the handler rule no longer applies.
        fsm->DoEvent(EvA(), c_table0);
        // Allowed here because no handler is running. If the end rule of an earlier call were
        // still in force, this SetState would be fatal.
        fsm->SetState(stOne);
        EXPECT_THAT(rec.m_log, ElementsAre("change 1->2 now 2", "a2 EvA", "change 2->3 now 3", "change 3->1 now 1"));
    }

    // ---- Dispatching again from callbacks ----

    TEST(FsmReentryTest, NoDirectionAndEndCallbacksMayDispatch)
    {
        std::vector<std::string> log;
        // The callables need the machine before it is constructed, so they go through this
        // pointer, which is filled in before the first event.
        Machine* self = nullptr;
        Machine fsm(
            stOne, false,
            [&](const EvBase& ev)
            {
                log.push_back("nodir " + Name(ev));
                // Dispatching here is allowed because no direction was chosen and therefore no
                // handler is active.
                self->DoEvent(EvA(), c_table0);
            },
            [&](St oldState, St newState)
            {
                log.push_back(fmt::format("change {}->{}", static_cast<int>(oldState), static_cast<int>(newState)));
                // Needed to end the chain. In stThree nothing accepts EvB, so an unconditional
                // dispatch would reach the no-direction callable, which sends EvA, which is
                // unmatched there too, and so on without end.
                if (newState == stTwo)
                {
                    self->DoEvent(EvB(), c_table0);
                }
            },
            Machine::StateNameFn());
        self = &fsm;
        fsm.Add<EvA>(stOne, stTwo, [&log](const EvA&) { log.push_back("a"); });
        fsm.Add<EvB>(stTwo, stThree, [&log](const EvB&) { log.push_back("b"); });

        fsm.DoEvent(EvADerived(), c_table0);
        // One outer DoEvent produces the whole chain: the unmatched event sends EvA, whose move to
        // stTwo sends EvB, whose move ends in stThree.
        EXPECT_THAT(log, ElementsAre("nodir EvADerived", "a", "change 1->2", "b", "change 2->3"));
        EXPECT_EQ(fsm.GetState(), stThree);
    }

    // A handler must return before another event is sent. In the second block the state-change
    // callable runs within SetState while the handler is still on the stack, so the dispatch is
    // refused; after a fixed end the same callable may dispatch, as the handler has finished.
    TEST(FsmReentryDeathTest, DispatchFromInsideAHandlerIsFatal)
    {
        // Directly from the handler.
        EXPECT_EXIT(
            {
                Recorder rec;
                auto fsm = rec.Make(stOne);
                fsm->Add<EvA>(stOne, c_same, [&rec](const EvA&) { rec.m_fsm->DoEvent(EvB(), c_table0); });
                fsm->Add<EvB>(stOne, c_same, rec.Run("b"));
                fsm->DoEvent(EvA(), c_table0);
            },
            KilledBySignal(SIGTERM), FatalText("FSM recursive!"));

        // Through the state-change callable, run by SetState inside a dynamic handler.
        EXPECT_EXIT(
            {
                Machine* self = nullptr;
                Machine fsm(
                    stOne, false, Machine::NoDirectionFn(), [&self](St, St) { self->DoEvent(EvB(), c_table0); },
                    Machine::StateNameFn());
                self = &fsm;
                fsm.Add<EvA>(stOne, c_dynamic, [&self](const EvA&) { self->SetState(stTwo); });
                fsm.Add<EvB>(c_any, c_same, [](const EvB&) {});
                fsm.DoEvent(EvA(), c_table0);
            },
            KilledBySignal(SIGTERM), FatalText("FSM recursive!"));
    }

    // ---- Building the table ----

    TEST(FsmTableDeathTest, DuplicateDirectionIsFatalWithItsText)
    {
        // Duplicate texts carry the class name with its namespace, unlike TypeName, which drops
        // it.
        const std::string a = "FsmTestEvents::EvA";
        struct Case
        {
            std::string text;
            std::function<void()> run;
        };
        const std::vector<Case> cases = {
            {"Dublicate [ev, state] as [" + a + ", 1]",
             []
             {
                 Recorder rec;
                 auto fsm = rec.Make(stOne);
                 fsm->Add<EvA>(stOne, stTwo, rec.Run("x"));
                 fsm->Add<EvB>(stOne, stTwo, rec.Run("x"));
                 fsm->Add<EvA>(c_any, stTwo, rec.Run("x"));
                 // The pair of event and begin state is the key. EvB in the same state and EvA
                 // from any state were accepted above; this direction repeats EvA in stOne and is
                 // refused even though its end and handler differ.
                 fsm->Add<EvA>(stOne, c_same, rec.Run("other end and handler"));
             }},
            {"Dublicate [ev, state] as [" + a + ", One]",
             []
             {
                 // The only case with a state-name callable, so the text shows its result for
                 // stOne, while the others print the number or the special name.
                 Machine fsm(stOne, false, Machine::NoDirectionFn(), Machine::ChangeStateFn(), &StateName);
                 fsm.Add<EvA>(stOne, stTwo, [](const EvA&) {});
                 fsm.Add<EvA>(stOne, stTwo, [](const EvA&) {});
             }},
            {"Dublicate [ev, state] as [" + a + ", _AnyState_]",
             []
             {
                 Recorder rec;
                 auto fsm = rec.Make(stOne);
                 fsm->Add<EvA>(c_any, stTwo, rec.Run("x"));
                 // Any state counts as a begin state of its own, so two such directions for the
                 // same event collide, whatever their ends.
                 fsm->Add<EvA>(c_any, c_dynamic, rec.Run("x"));
             }},
            {"Dublicate [ev, state] as [FsmTestEvents::EvA, -2]",
             []
             {
                 Recorder rec;
                 auto fsm = rec.Make(stOne);
                 fsm->Add<EvA>(stNeg, stTwo, rec.Run("x"));
                 fsm->Add<EvA>(stNeg, stTwo, rec.Run("x"));
             }},
            {"Dublicate [ev, state] as [Utils::FsmAnyEvent, 2]",
             []
             {
                 Recorder rec;
                 auto fsm = rec.Make(stOne);
                 fsm->Add<Utils::FsmAnyEvent>(stTwo, c_same, rec.Run("x"));
                 // FsmAnyEvent is treated like an event class here: a second direction for it in
                 // the same state is a duplicate.
                 fsm->Add<Utils::FsmAnyEvent>(stTwo, c_same, rec.Run("x"));
             }},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            // The statement runs in a child process that is expected to die from SIGTERM, so the
            // remaining cases still run in this one.
            EXPECT_EXIT(c.run(), KilledBySignal(SIGTERM), FatalText(c.text));
        }
    }

    TEST(FsmTableDeathTest, FirstEventClosesTheTable)
    {
        // Even when that event found no direction.
        EXPECT_EXIT(
            {
                Recorder rec;
                auto fsm = rec.Make(stOne);
                fsm->Add<EvA>(stOne, stTwo, rec.Run("a"));
                fsm->DoEvent(EvB(), c_table0);
                fsm->Add<EvB>(stOne, stTwo, rec.Run("b"));
            },
            KilledBySignal(SIGTERM), FatalText("!m_closed"));
    }

    // ---- Every other fatal text ----

    TEST(FsmDeathTest, BrokenRulesAreFatalWithTheirText)
    {
        struct Case
        {
            // Part of the fatal message to look for, mostly the condition of the check that
            // failed. Changing such a condition in the machine means changing the text here.
            std::string text;
            std::function<void()> run;
        };
        // A handler of a direction from stOne to end that sets target itself.
        const auto handlerSets = [](const Machine::State& end, St target) -> std::function<void()>
        {
            // The end and target are captured by value because the returned function runs later,
            // when the arguments no longer exist. The machine is built inside it, so it lives only
            // in the child process.
            return [end, target]
            {
                Recorder rec;
                auto fsm = rec.Make(stOne);
                fsm->Add<EvA>(stOne, end, [&rec, target](const EvA&) { rec.m_fsm->SetState(target); });
                fsm->DoEvent(EvA(), c_table0);
            };
        };
        const std::vector<Case> cases = {
            {"FsmSpecState::VerifyFsmEnum(val)", [] { Machine::State s(static_cast<Spec::Enum>(3)); }},
            {"FsmSpecState::VerifyFsmEnum(val)", [] { Machine::State s(static_cast<Spec::Enum>(-1)); }},
            {"FsmSpecState::VerifyFsmEnum(val)",
             []
             {
                 Recorder rec;
                 // The end given straight to Add goes through the same check as a State built by
                 // hand.
                 rec.Make(stOne)->Add<EvA>(stOne, static_cast<Spec::Enum>(7), rec.Run("a"));
             }},
            {"begin.SpecState() == FsmSpecState::_AnyState_",
             []
             {
                 Recorder rec;
                 // A begin state may be an ordinary state or any state; the same state has no
                 // meaning before an event was handled.
                 rec.Make(stOne)->Add<EvA>(c_same, stTwo, rec.Run("a"));
             }},
            {"begin.SpecState() == FsmSpecState::_AnyState_",
             []
             {
                 Recorder rec;
                 rec.Make(stOne)->Add<EvA>(c_dynamic, stTwo, rec.Run("a"));
             }},
            {"begin.FsmStateSingle()",
             []
             {
                 Recorder rec;
                 // A list is valid only as an end. Several begin states need one direction each.
                 rec.Make(stOne)->Add<EvA>(Machine::State({stOne, stTwo}), stTwo, rec.Run("a"));
             }},
            {"end.SpecState() != FsmSpecState::_AnyState_",
             []
             {
                 Recorder rec;
                 // The reverse of the begin rule: any state may start a direction but cannot be
                 // its end. A handler that is free to choose uses the dynamic end.
                 rec.Make(stOne)->Add<EvA>(stOne, c_any, rec.Run("a"));
             }},
            {"m_tables.Size() > 0",
             []
             {
                 Recorder rec;
                 // No direction was added, so there is no table to look in, and the event fails
                 // before any matching.
                 rec.Make(stOne)->DoEvent(EvA(), c_table0);
             }},
            {"evType != typeid(TEvent).name()",
             []
             {
                 Recorder rec;
                 auto fsm = rec.Make(stOne);
                 fsm->Add<Utils::FsmAnyEvent>(c_any, c_same, rec.Run("any"));
                 // An event whose exact class is the machine's base event is refused, even though
                 // the any-state, any-event direction would otherwise accept it.
                 fsm->DoEvent(EvBase(), c_table0);
             }},
            {"m_index >= 0",
             []
             {
                 Recorder rec;
                 auto fsm = rec.Make(stOne);
                 fsm->Add<EvA>(stOne, stTwo, rec.Run("a"));
                 fsm->DoEvent(EvA(), Utils::FsmTable(-1));
             }},
            {"index < m_list.size()",
             []
             {
                 Recorder rec;
                 auto fsm = rec.Make(stOne);
                 fsm->Add<EvA>(stOne, stTwo, rec.Run("a"));
                 // Only index 0 exists after this Add, so index 1 is the first one past the end.
                 fsm->DoEvent(EvA(), Utils::FsmTable(1));
             }},
            {"e.StateIn( GetState() )",
             []
             {
                 Recorder rec;
                 auto fsm = rec.Make(stOne);
                 fsm->Add<EvA>(stOne, Machine::State({stTwo, stThree}), rec.Run("stays"));
                 // The handler does not move, so the machine is still in stOne when the end is
                 // checked. That state is not in the list of stTwo and stThree, which makes the
                 // event fatal.
                 fsm->DoEvent(EvA(), c_table0);
             }},
            // One-state end: even the current state is refused.
            {"m_callEndState->CanSwitchTo(newState)", handlerSets(Machine::State(stTwo), stOne)},
            // Nor may such a handler move to its own end.
            {"m_callEndState->CanSwitchTo(newState)", handlerSets(Machine::State(stTwo), stTwo)},
            {"m_callEndState->CanSwitchTo(newState)", handlerSets(Machine::State(c_same), stTwo)},
            {"m_callEndState->CanSwitchTo(newState)", handlerSets(Machine::State({stTwo, stThree}), stIdle)},
            {"m_isSpec", [] { Machine::State(stOne).SpecState(); }},
            {"FsmStateSingle()",
             [] {
                 // A list has no single value to return, so asking for one is refused.
                 Machine::State({stOne, stTwo}).FsmState();
             }},
            {"FsmStateSingle()",
             [] {
                 Machine::State({stOne, stTwo}).ToString(Machine::StateNameFn());
             }},
            {"m_fsmStates.size() > 0", [] { Machine::State(c_same).StateIn(stOne); }},
            {"3", [] { Spec::FsmEnumToString(static_cast<Spec::Enum>(3)); }},
            {"-1", [] { Spec::FsmEnumToString(static_cast<Spec::Enum>(-1)); }},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.text);
            EXPECT_EXIT(c.run(), KilledBySignal(SIGTERM), FatalText(c.text));
        }
    }

    // ---- States ----

    TEST(FsmStateTest, CanSwitchToFollowsTheEndKind)
    {
        struct Case
        {
            const char* what;
            Machine::State end;
            St target;
            bool expected;
        };
        // CanSwitchTo answers whether a handler may call SetState, not where the direction ends.
        // With one fixed end the answer is false even for that state, because the machine makes
        // the move itself; a list admits its members and a dynamic end admits any target.
        const std::vector<Case> cases = {
            {"dynamic", Machine::State(c_dynamic), stThree, true},
            {"same", Machine::State(c_same), stOne, false},
            {"one state, itself", Machine::State(stOne), stOne, false},
            {"list, member", Machine::State({stOne, stTwo}), stTwo, true},
            {"list, outsider", Machine::State({stOne, stTwo}), stThree, false},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(c.end.CanSwitchTo(c.target), c.expected);
        }
    }

    TEST(FsmStateTest, EqualityComparesKindThenValue)
    {
        using S = Machine::State;
        EXPECT_TRUE(S(stOne) == S(stOne));
        EXPECT_FALSE(S(stOne) == S(stTwo));
        EXPECT_TRUE(S(c_any) == S(c_any));
        // Both are special, so here the value decides and not the kind.
        EXPECT_FALSE(S(c_any) == S(c_same));
        // _AnyState_ is 0, as is stIdle: kinds differ.
        EXPECT_FALSE(S(c_any) == S(stIdle));
        EXPECT_FALSE(S(stIdle) == S(c_any));
        EXPECT_TRUE(S({stOne, stTwo}) == S({stOne, stTwo}));
        // Lists are compared element by element in order, so the same states in another order are
        // not equal.
        EXPECT_FALSE(S({stOne, stTwo}) == S({stTwo, stOne}));
        EXPECT_FALSE(S({stOne}) == S({stOne, stTwo}));
    }

    // A function, not an empty lambda: GCC at -O2 warns that copying a
    // boost::function holding an empty object reads its unset buffer.
    std::string NumberedStateName(St s)
    {
        return "st" + std::to_string(static_cast<int>(s));
    }

    TEST(FsmStateTest, ToStringPrintsSpecialNamesCallableOrDecimal)
    {
        const Machine::StateNameFn names = &NumberedStateName;
        // Special states bypass the callable; otherwise this text would start with "st".
        EXPECT_EQ(Machine::State(c_any).ToString(names), "_AnyState_");
        EXPECT_EQ(Machine::State(c_dynamic).ToString(names), "_DynamicState_");
        EXPECT_EQ(Machine::State(c_same).ToString(names), "_SameState_");
        EXPECT_EQ(Machine::State(stThree).ToString(names), "st3");
        // With an empty callable the number itself is printed, which is what the fatal texts above
        // rely on.
        EXPECT_EQ(Machine::State(stThree).ToString(Machine::StateNameFn()), "3");
        EXPECT_EQ(Machine::State(stNeg).ToString(Machine::StateNameFn()), "-2");
        EXPECT_TRUE(Spec::VerifyFsmEnum(c_same));
    }

    TEST(FsmStateTest, TableIndexIsItsPosition)
    {
        EXPECT_EQ(Utils::FsmTable(0).Index(), 0);
        EXPECT_EQ(Utils::FsmTable(4).Index(), 4);
    }

    // ---- Event texts ----

    TEST(FsmBaseEventTest, TextFormsUseTheClassNameWithoutEnclosingNames)
    {
        const Inner::EvPing ping;
        // The calls below go through the base type, so the texts must come from the dynamic class;
        // the static one would give EvBase.
        const EvBase& asBase = ping;
        EXPECT_EQ(asBase.TypeName(), L"EvPing");
        EXPECT_EQ(asBase.ToLogString(), L"EvPing");
        EXPECT_EQ(asBase.ToJson(), L"{\"typename\":\"EvPing\"}");
        EXPECT_FALSE(asBase.IsEvError());

        EXPECT_EQ(FsmTestTopLevelEvent().TypeName(), L"FsmTestTopLevelEvent");
    }
} // namespace
