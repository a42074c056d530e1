/*
 * Keeps the window frame in a JSON file of five members. Reading checks the four numbers and gives
 * up the whole frame if one is missing or out of range, rather than mending it. The member names
 * in the reader and the writer must stay the same, or saved frames are no longer found.
 */
#include "TAVRINMac/gui/WindowFrame.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include <boost/json/serialize.hpp>

namespace tavrin::gui {
namespace {

constexpr double kLargestCoordinate = 32767;  // X11's limit

// The range is checked on the double, before the conversion to int, so a huge number is refused
// instead of being narrowed. Both -32767 and 32767 pass.
std::optional<int> coordinate(const boost::json::object& object, std::string_view key) {
    const auto* field = object.if_contains(key);
    if (field == nullptr || !field->is_number()) return std::nullopt;
    const double value = json::number(field);
    if (value < -kLargestCoordinate || value > kLargestCoordinate) return std::nullopt;
    return static_cast<int>(json::toInt64Trunc(value));
}

}  // namespace

std::optional<WindowFrame> readWindowFrame(const std::filesystem::path& file) {
    auto text = files::readFile(file);
    if (!text) return std::nullopt;
    auto parsed = json::parseJSON(*text, 4);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& object = parsed->as_object();
    const auto x = coordinate(object, "x");
    const auto y = coordinate(object, "y");
    const auto width = coordinate(object, "width");
    const auto height = coordinate(object, "height");
    // A negative x or y is accepted, as for a monitor to the left of the main one. A size of 800
    // by 600 passes, 799 by 600 does not.
    if (!x || !y || !width || !height || *width < 800 || *height < 600) return std::nullopt;
    return WindowFrame{*x, *y, *width, *height, json::boolValue(object.if_contains("maximized"))};
}

Status writeWindowFrame(const std::filesystem::path& file, const WindowFrame& frame) {
    // The folder has to be there before the file can be written; if this fails, its error is
    // returned and no write is tried.
    if (auto folder = files::ensurePrivateDirectory(file.parent_path()); !folder) return folder;
    const boost::json::object object{{"x", frame.x},
                                     {"y", frame.y},
                                     {"width", frame.width},
                                     {"height", frame.height},
                                     {"maximized", frame.maximized}};
    return files::AtomicFileWriter::write(file, boost::json::serialize(object));
}

}  // namespace tavrin::gui
