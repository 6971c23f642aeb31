#pragma once
// The invite sheet: the plan's people as comma-separated text for a spreadsheet, where the
// importer fills in e-mail addresses. Its names come from a foreign export, so a field a
// spreadsheet would take for a formula is made plain text first.
#include <string>
#include <string_view>

#include "venlox/import/import_plan.hpp"

namespace venlox::engine::import {

// A field beginning with "=", "+", "-", "@", a tab or a carriage return gets a leading "'";
// then a field holding a comma, a double quote, a line feed or a carriage return is quoted,
// each inner double quote doubled.
std::string invite_sheet_field(std::string_view field);

// "username,display_name,email,venlox_role,<source>_roles,channels,messages", then one line
// per person who is not a bot, in plan order; every line ends with a line feed.
std::string invite_sheet(const venlox::import::ImportPlan& plan);

}  // namespace venlox::engine::import
