#pragma once

// Table-driven state machine.
//
// The owner fills a table of directions before the first event: for one event
// class and one begin state (or _AnyState_), the end (one state, a list of
// states, _SameState_ or _DynamicState_) and the handler. The first DoEvent
// closes the table. Each event then runs the direction that fits best:
//   4  this state and this event class
//   3  any state and this event class
//   2  this state and any event
//   1  any state and any event
// ties going to the direction added first. The first-match constructor flag
// picks the first direction that fits at all instead.
//
//     Utils::Fsm<EvBase, State> fsm(stIdle, false, onUnmatched, onChange, {});
//     fsm.Add<EvConnect>(stIdle, stConnecting, onConnect);
//     fsm.Add<EvReset>(Utils::FsmSpecState::_AnyState_, stIdle, onReset);
//     fsm.Add<Utils::FsmAnyEvent>(stClosed, Utils::FsmSpecState::_SameState_, onLate);
//     fsm.DoEvent(EvConnect(), Utils::FsmTable(0));
//
// Event classes are matched by their exact run-time class, never through
// inheritance. Utils::FsmAnyEvent as the event class declares a direction for
// every event; its handler takes the owner's event base class. An end of
// several states is given as a State built from a list:
// Fsm::State({stA, stB}).
//
// Ownership: the machine owns its table, the directions and copies of their
// handlers; whatever the handlers are bound to is not owned.
//
// Threads: none inside. A machine belongs to one thread at a time; the
// re-entry check sees only the running thread.
//
// Fatal: a direction added after the first event or twice for one event class
// and begin; a bad begin or end; an event of the base class itself; a
// dispatch from inside a handler ("FSM recursive!"); a handler that moves the
// machine where its direction does not allow.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <boost/function.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "Platform/TypeName.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Base/ComparableT.h"
#include "Utils/Memory/FuncRAII.h"
#include "Utils/Memory/ManagedList.h"
#include "Utils/Text/NumberText.h"
#include "Utils/Text/StringConv.h"

namespace Utils
{
    // Root of every event class; the text forms are what the owner logs.
    class FsmBaseEvent
    {
    public:
        virtual std::wstring ToLogString() const { return TypeName(); }

        virtual std::wstring ToJson() const
        {
            // The name goes in verbatim: class names need no escaping.
            return fmt::format(L"{{\"typename\":\"{}\"}}", TypeName());
        }

        virtual bool IsEvError() const { return false; }

        virtual ~FsmBaseEvent() = default;

        // The dynamic class's readable name without its enclosing names.
        std::wstring TypeName() const
        {
            std::string name = Platform::FormatTypeidName(typeid(*this).name());
            const std::size_t pos = name.rfind("::");
            if (pos != std::string::npos)
            {
                name.erase(0, pos + 2);
            }
            return Utils::Utf8ToWstring(name);
        }
    };

    // Marks a direction that fits every event class.
    struct FsmAnyEvent
    {
    };

    struct FsmSpecState
    {
        enum Enum : std::int32_t
        {
            _AnyState_ = 0,     // begin only: the direction applies in every state
            _DynamicState_ = 1, // end only: the handler sets the state itself, or leaves it
            _SameState_ = 2,    // end only: the state must not change
        };

        static bool VerifyFsmEnum(Enum val) { return static_cast<std::uint32_t>(val) < 3; }

        static std::string FsmEnumToString(Enum val)
        {
            switch (val)
            {
            case _AnyState_:
                return "_AnyState_";
            case _DynamicState_:
                return "_DynamicState_";
            case _SameState_:
                return "_SameState_";
            }
            ESS_HALT(Utils::IntToString(static_cast<int>(val), 1));
        }
    };

    // Names one table of a machine; the machine has table 0 only.
    class FsmTable
    {
    public:
        explicit FsmTable(std::int32_t index) : m_index(index) {}

        std::int32_t Index() const
        {
            ESS_ASSERT(m_index >= 0);
            return m_index;
        }

    private:
        std::int32_t m_index;
    };

    template <class TEvent, class TStateEnum> class Fsm
    {
    public:
        typedef boost::function<void(const TEvent&)> NoDirectionFn;
        typedef boost::function<void(TStateEnum oldState, TStateEnum newState)> ChangeStateFn;
        typedef boost::function<std::string(TStateEnum)> StateNameFn;

        // 0 for no fit, otherwise 1 to 4 as in the score list above.
        typedef int CmpResult;

        // A begin or an end of a direction.
        class State
        {
        public:
            explicit State(TStateEnum state) : m_isSpec(false), m_spec(FsmSpecState::_AnyState_), m_fsmStates(1, state)
            {
            }

            explicit State(FsmSpecState::Enum val) : m_isSpec(true), m_spec(val)
            {
                ESS_ASSERT(FsmSpecState::VerifyFsmEnum(val));
            }

            // An end that the handler must reach (or stay in).
            explicit State(std::initializer_list<TStateEnum> states)
                : m_isSpec(false), m_spec(FsmSpecState::_AnyState_), m_fsmStates(states)
            {
            }

            bool IsSpec() const { return m_isSpec; }

            FsmSpecState::Enum SpecState() const
            {
                ESS_ASSERT(m_isSpec);
                return m_spec;
            }

            bool FsmStateSingle() const { return m_fsmStates.size() == 1; }

            TStateEnum FsmState() const
            {
                ESS_ASSERT(FsmStateSingle());
                return m_fsmStates.front();
            }

            bool StateIn(TStateEnum state) const
            {
                ESS_ASSERT(m_fsmStates.size() > 0);
                return std::find(m_fsmStates.begin(), m_fsmStates.end(), state) != m_fsmStates.end();
            }

            // Whether a running handler of a direction ending here may set newState.
            bool CanSwitchTo(TStateEnum newState) const
            {
                if (m_isSpec)
                {
                    return m_spec == FsmSpecState::_DynamicState_;
                }
                return m_fsmStates.size() > 1 && StateIn(newState);
            }

            std::string ToString(StateNameFn stateNameFn) const
            {
                if (m_isSpec)
                {
                    return FsmSpecState::FsmEnumToString(m_spec);
                }
                if (stateNameFn)
                {
                    return stateNameFn(FsmState());
                }
                return Utils::IntToString(static_cast<int>(FsmState()), 1);
            }

            bool operator==(const State& other) const
            {
                if (m_isSpec != other.m_isSpec)
                {
                    return false;
                }
                if (m_isSpec)
                {
                    return m_spec == other.m_spec;
                }
                return Utils::CompareContToInt(m_fsmStates, other.m_fsmStates, &Utils::CompareToInt<TStateEnum>) == 0;
            }

            bool operator!=(const State& other) const { return !(*this == other); }

        private:
            bool m_isSpec;
            FsmSpecState::Enum m_spec;           // meaningful only with m_isSpec
            std::vector<TStateEnum> m_fsmStates; // empty with m_isSpec
        };

        class IDir : public Utils::IBasicInterface
        {
        public:
            virtual const State& Begin() const = 0;
            virtual const State& End() const = 0;
            // Run-time type name of the event class.
            virtual const std::string& Event() const = 0;
            virtual bool AnyEvent() const = 0;
            virtual void Exec(const TEvent& ev) const = 0;
        };

        template <class TDirEvent, class TFn> class Dir : public IDir
        {
            static constexpr bool c_anyEvent = std::is_same<TDirEvent, FsmAnyEvent>::value;

        public:
            Dir(const State& begin, const State& end, const TFn& fn)
                : m_event(typeid(TDirEvent).name()), m_begin(begin), m_end(end), m_fn(fn)
            {
                if (begin.IsSpec())
                {
                    ESS_ASSERT(begin.SpecState() == FsmSpecState::_AnyState_);
                }
                else
                {
                    ESS_ASSERT(begin.FsmStateSingle());
                }
                if (end.IsSpec())
                {
                    ESS_ASSERT(end.SpecState() != FsmSpecState::_AnyState_);
                }
            }

            const State& Begin() const override { return m_begin; }

            const State& End() const override { return m_end; }

            const std::string& Event() const override { return m_event; }

            bool AnyEvent() const override { return c_anyEvent; }

            // The dispatch has matched the exact class already.
            void Exec(const TEvent& ev) const override
            {
                if constexpr (c_anyEvent)
                {
                    m_fn(ev);
                }
                else
                {
                    m_fn(static_cast<const TDirEvent&>(ev));
                }
            }

        private:
            std::string m_event;
            State m_begin;
            State m_end;
            TFn m_fn;
        };

        Fsm(TStateEnum state, bool firstMatch, NoDirectionFn noDirectionFn, ChangeStateFn changeStateFn,
            StateNameFn stateNameFn)
            : m_state(state), m_firstMatch(firstMatch), m_closed(false), m_changeStateFn(changeStateFn),
              m_noDirectionFn(noDirectionFn), m_tables(true, false), m_stateNameFn(stateNameFn)
        {
        }

        Fsm(const Fsm&) = delete;
        Fsm& operator=(const Fsm&) = delete;

        // TStBegin and TStEnd are TStateEnum or FsmSpecState::Enum (TStEnd may
        // also be a State of several states). The handler takes const TEvType&.
        template <class TEvType, class TStBegin, class TStEnd, class TFn>
        void Add(TStBegin begin, TStEnd end, const TFn& fn)
        {
            ESS_ASSERT(!m_closed);

            if (m_tables.IsEmpty())
            {
                m_tables.Add(new ManagedList<IDir>(true, false));
            }
            ManagedList<IDir>& t = *m_tables[m_tables.Size() - 1];

            std::unique_ptr<IDir> dir(new Dir<TEvType, TFn>(State(begin), State(end), fn));
            const IDir* equal = FindEqualDirection(t, *dir);
            IDir* added = dir.release();
            t.Add(added);

            if (equal != nullptr)
            {
                const std::string text = "Dublicate [ev, state] as [" +
                                         Platform::FormatTypeidName(typeid(TEvType).name()) + ", " +
                                         added->Begin().ToString(m_stateNameFn) + "]";
                ESS_HALT(text);
            }
        }

        void DoEvent(const TEvent& ev, const FsmTable& table)
        {
            if (m_callEndState)
            {
                ESS_HALT("FSM recursive!");
            }

            if (!m_closed)
            {
                ESS_ASSERT(m_tables.Size() > 0);
                m_closed = true;
            }

            const std::string evType = typeid(ev).name();
            ESS_ASSERT(evType != typeid(TEvent).name());

            const ManagedList<IDir>& t = *m_tables[static_cast<std::size_t>(table.Index())];
            ESS_ASSERT(!t.IsEmpty());

            const IDir* chosen = ChooseDirection(t, evType);
            if (chosen == nullptr)
            {
                if (m_noDirectionFn)
                {
                    m_noDirectionFn(ev);
                }
                return;
            }

            const TStateEnum prevState = m_state;
            m_callEndState.reset(new State(chosen->End()));
            {
                FuncRAII clearEndState([this]() { m_callEndState.reset(); });
                chosen->Exec(ev);
            }

            // The table is closed, so the chosen direction outlives the handler.
            const State& e = chosen->End();
            if (e.IsSpec())
            {
                if (e.SpecState() == FsmSpecState::_SameState_)
                {
                    ESS_ASSERT(GetState() == prevState);
                }
                // _DynamicState_: whatever the handler did stands.
            }
            else if (e.FsmStateSingle())
            {
                ESS_ASSERT(GetState() == prevState);
                SetState(e.FsmState());
            }
            else
            {
                // The message text keeps these spaces.
                // clang-format off
                ESS_ASSERT(e.StateIn( GetState() ));
                // clang-format on
            }
        }

        void SetState(TStateEnum newState)
        {
            if (m_callEndState)
            {
                ESS_ASSERT(m_callEndState->CanSwitchTo(newState));
            }

            if (newState == m_state)
            {
                return;
            }

            const TStateEnum oldState = m_state;
            m_state = newState;
            if (m_changeStateFn)
            {
                m_changeStateFn(oldState, newState);
            }
        }

        TStateEnum GetState() const { return m_state; }

        // The first direction of t with the same event class and an equal begin.
        static const IDir* FindEqualDirection(const ManagedList<IDir>& t, const IDir& dir)
        {
            for (std::size_t i = 0; i < t.Size(); ++i)
            {
                const IDir* d = t[i];
                if (d->Event() == dir.Event() && d->Begin() == dir.Begin())
                {
                    return d;
                }
            }
            return nullptr;
        }

        static CmpResult Compare(TStateEnum state, const std::string& evType, const IDir& d)
        {
            bool beginMatched = false;
            if (d.Begin().IsSpec())
            {
                ESS_ASSERT(d.Begin().SpecState() == FsmSpecState::_AnyState_);
            }
            else
            {
                if (state != d.Begin().FsmState())
                {
                    return 0;
                }
                beginMatched = true;
            }

            if (d.AnyEvent())
            {
                return beginMatched ? 2 : 1;
            }
            if (evType != d.Event())
            {
                return 0;
            }
            return beginMatched ? 4 : 3;
        }

    private:
        const IDir* ChooseDirection(const ManagedList<IDir>& t, const std::string& evType) const
        {
            const IDir* chosen = nullptr;
            CmpResult best = 0;
            for (std::size_t i = 0; i < t.Size(); ++i)
            {
                const IDir* d = t[i];
                const CmpResult res = Compare(m_state, evType, *d);
                if (m_firstMatch)
                {
                    if (res > 0)
                    {
                        return d;
                    }
                    continue;
                }
                // Strictly higher only: ties stay with the earliest added.
                if (res > best)
                {
                    best = res;
                    chosen = d;
                    if (best == 4)
                    {
                        break;
                    }
                }
            }
            return chosen;
        }

        TStateEnum m_state;
        const bool m_firstMatch;
        bool m_closed; // set by the first DoEvent; Add is refused from then on
        ChangeStateFn m_changeStateFn;
        NoDirectionFn m_noDirectionFn;
        ManagedList<ManagedList<IDir>> m_tables;
        std::unique_ptr<State> m_callEndState; // present only while a handler runs
        StateNameFn m_stateNameFn;
    };
} // namespace Utils
