// The school calendar: dates that follow another weekday's timetable.
#pragma once

#include "common/result.h"
#include "model/records.h"

#include <vector>

namespace kor::api {

// Every calendar record, by date ascending.
Result<std::vector<model::Course>> GetCourseList();

}  // namespace kor::api
