#pragma once

// The states of the popover that the screenshot tool renders and the layout test checks, each
// brought about on an app model on fakes, with either typical values or long real ones.

#include "model_on_fakes.h"

#include "popover_panel.h"
#include "popover_view.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qbr::shots {

// The values the states show where their length varies in real use.
struct PopoverValues {
    std::string egoPath;
    QString serverURL;      // shown while connecting and in the server field
    std::string serverVersion;
    std::string offeredVersion;  // the update the manifest offers
    std::string username;
    std::string error;      // the engine's message for a failure
    std::string laneOne;
    std::string laneTwo;

    static PopoverValues typical();
    // A 60-character executor path, a 70-character server URL, a 20-character version, a long
    // error, long lane names: what a real install may well show.
    static PopoverValues longest();
};

struct PopoverState {
    const char* name;  // also the picture's file name, without ".png"
    // Brings the model (and the popover, which exists by then) into the state to show.
    std::function<void(test::ModelOnFakes&, PopoverView&, const PopoverValues&)> prepare;
};

// Every state, in the order the pictures are listed.
const std::vector<PopoverState>& popoverStates();

// One popover in its panel on its own model, brought into a state and laid out at the size it
// asks for, as the menu bar shows it, with the focus where opening the panel on that state puts it.
class StagedPopover {
public:
    StagedPopover(const PopoverState& state, const PopoverValues& values, const QPalette& palette);
    StagedPopover(const StagedPopover&) = delete;
    StagedPopover& operator=(const StagedPopover&) = delete;

    // Brings the same model and popover into another state, as a state change in use would, and
    // lays the panel out again; the focus goes where such a change in use takes it.
    void enter(const PopoverState& state, const PopoverValues& values);

    PopoverPanel& panel() { return *panel_; }
    PopoverView& view() { return *view_; }

private:
    test::ModelOnFakes fakes_;
    PopoverView* view_;
    std::unique_ptr<PopoverPanel> panel_;
};

// The desktop's palettes the states are checked and rendered in: Qt's own light one, and a dark one.
QPalette lightPalette();
QPalette darkPalette();

}  // namespace qbr::shots
