/*
 * Gives tests an in-memory runtime in place of a tunnel process. Each runtime the factory makes
 * shares its state with the world, so a test can steer it and read it even after its owner has
 * destroyed it. The factory captures the world by pointer, so the world must outlive every call to
 * it.
 */
#pragma once
#include "TAVRINPrivilegedHelper/TunSessionCoordinator.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::testing {

// A runtime whose ending the test decides; the world records what happened to it.
struct RuntimeWorld {
    struct State {
        std::int32_t pid = 0;
        // Atomic, so one thread can poll it while another is inside stop().
        std::atomic<bool> running{true};
        bool stopFails = false;    // stop() reports an error
        bool stopIgnored = false;  // stop() succeeds but the process lives on
        int stops = 0;
        std::string configuration;
    };
    std::vector<std::shared_ptr<State>> made;
    bool factoryFails = false;

    helper::TunSessionCoordinator::Factory factory() {
        return
            [this](std::string_view configuration) -> Result<std::unique_ptr<helper::TunRuntime>> {
                if (factoryFails) return makeError(helper::TunHelperError::invalidBundle);
                auto state = std::make_shared<State>();
                // The first runtime gets 100, the next 101; a failed factory call uses up no
                // number.
                state->pid = 100 + static_cast<std::int32_t>(made.size());
                state->configuration = std::string(configuration);
                made.push_back(state);
                return std::unique_ptr<helper::TunRuntime>(std::make_unique<Fake>(state));
            };
    }

    struct Fake : helper::TunRuntime {
        explicit Fake(std::shared_ptr<State> s) : state(std::move(s)) {}
        std::int32_t pid() const override { return state->pid; }
        bool isRunning() const override { return state->running; }
        std::string log() const override { return "log of " + std::to_string(state->pid); }
        Status stop() override {
            // Counted first, so failed and ignored stops count too.
            ++state->stops;
            if (state->stopFails) return Error("Test", 9, "stop broke");
            if (!state->stopIgnored) state->running = false;
            return {};
        }
        std::shared_ptr<State> state;
    };
};

}  // namespace tavrin::testing
