// fsm<T, TRIGGER>: a state machine made of T and its current state, a member function of T. T's states call
// trans on themselves (T only ever lives inside an fsm); only the thread that drives the machine calls them.
// T declares message_t with EXIT_MESSAGE 0, ENTER_MESSAGE 1 and RUN_MESSAGE 2 and may add values of its own.
#pragma once

#include <utility>

template <typename T, typename TRIGGER> class fsm : public T {
public:
    typedef TRIGGER (T::*state_t)(const typename T::message_t &);

    template <typename... Args>
    explicit fsm(state_t startState, Args &&...args) : T(std::forward<Args>(args)...), currentState(startState) {}

    // The state being left hears EXIT, the new one ENTER, both before this returns; their answers are
    // dropped. A state must not throw on either message: an exception here ends the process.
    void trans(state_t newState) noexcept {
        if (newState == currentState)
            return;
        (void)(this->*currentState)(T::EXIT_MESSAGE);
        currentState = newState;
        (void)(this->*currentState)(T::ENTER_MESSAGE);
    }

    // One call of the current state with the given message (RUN_MESSAGE for a time slice).
    TRIGGER dispatch(const typename T::message_t &message) { return (this->*currentState)(message); }

    state_t currentState;
};
