#pragma once

#include "station/core/hub/hub_partners.h"

#include <functional>
#include <utility>

namespace vantry::test {

// The login dialog of a test: answers what the test says (no answer: refused).
struct AnsweringLoginGate final : station::LoginGate {
    AnsweringLoginGate() = default;
    explicit AnsweringLoginGate(std::function<bool()> answerWith)
        : answer(std::move(answerWith))
    {
    }
    bool askPassword() override { return answer && answer(); }
    std::function<bool()> answer;
};

// Hears the confirmed preferences.
struct PreferencesProbe final : station::PreferencesListener {
    void preferencesApplied() override
    {
        if (heard)
            heard();
    }
    std::function<void()> heard;
};

} // namespace vantry::test
