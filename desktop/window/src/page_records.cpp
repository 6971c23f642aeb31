/*
 * Describes how five plain structs are written as JSON: each has a constexpr table tying members
 * to their JSON names, and a record that couples the table with a type name and the object form.
 * The records are private to this file and reached through the wire_record overloads, which pick
 * one by the type in an empty type_identity tag. That tag's template argument also lets
 * argument-dependent lookup find the overloads from another namespace. A new member needs an entry
 * in its table as well.
 */
#include "page_records.hpp"

#include "venlox/api/wire_field_when.hpp"
#include "venlox/api/wire_record_partial.hpp"

namespace venlox::window {

namespace {

// Passed below as a template argument, so it must stay a named function. The comparison is exact:
// "Drop" would not count.
bool is_drop(const DragDrop& event) { return event.type == "drop"; }

// An absent error is left out of the record, not written empty.
constexpr api::WireField<DownloadDone> kDownloadDoneFields[] = {
    api::field<&DownloadDone::saved>("saved"), api::field<&DownloadDone::path>("path"),
    api::field_left_out_when_default<&DownloadDone::error>("error")};
constexpr api::WireRecord<DownloadDone> kDownloadDone{"struct DownloadDone", kDownloadDoneFields, api::WireForms::object};

// The paths depend on the type and not on the list being empty, so a drop without files still
// writes "paths" while another drag event has the type alone.
constexpr api::WireField<DragDrop> kDragDropFields[] = {api::field<&DragDrop::type>("type"),
                                                        api::field_written_when<&DragDrop::paths, &is_drop>("paths")};
constexpr api::WireRecord<DragDrop> kDragDrop{"struct DragDrop", kDragDropFields, api::WireForms::object};

constexpr api::WireField<PhysicalPosition> kPhysicalPositionFields[] = {api::field<&PhysicalPosition::x>("x"),
                                                                        api::field<&PhysicalPosition::y>("y")};
constexpr api::WireRecord<PhysicalPosition> kPhysicalPosition{"struct PhysicalPosition", kPhysicalPositionFields,
                                                              api::WireForms::object};

constexpr api::WireField<PhysicalSize> kPhysicalSizeFields[] = {api::field<&PhysicalSize::width>("width"),
                                                                api::field<&PhysicalSize::height>("height")};
constexpr api::WireRecord<PhysicalSize> kPhysicalSize{"struct PhysicalSize", kPhysicalSizeFields, api::WireForms::object};

// Position and size are records themselves and nest as objects; scale_factor is the one member
// whose JSON name differs, "scaleFactor".
constexpr api::WireField<MonitorPlace> kMonitorPlaceFields[] = {api::field<&MonitorPlace::position>("position"),
                                                                api::field<&MonitorPlace::size>("size"),
                                                                api::field<&MonitorPlace::scale_factor>("scaleFactor")};
constexpr api::WireRecord<MonitorPlace> kMonitorPlace{"struct MonitorPlace", kMonitorPlaceFields, api::WireForms::object};

}  // namespace

// Returns a reference to a constant with static storage, so callers may keep it.
const api::WireRecord<DownloadDone>& wire_record(std::type_identity<DownloadDone>) { return kDownloadDone; }
const api::WireRecord<DragDrop>& wire_record(std::type_identity<DragDrop>) { return kDragDrop; }
const api::WireRecord<PhysicalPosition>& wire_record(std::type_identity<PhysicalPosition>) { return kPhysicalPosition; }
const api::WireRecord<PhysicalSize>& wire_record(std::type_identity<PhysicalSize>) { return kPhysicalSize; }
const api::WireRecord<MonitorPlace>& wire_record(std::type_identity<MonitorPlace>) { return kMonitorPlace; }

}  // namespace venlox::window
