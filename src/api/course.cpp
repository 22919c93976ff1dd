/*
 * Lists every record of the course collection, sorted by date from earliest to latest.
 */
#include "api/course.h"

#include "model/model.h"

namespace kor::api {

Result<std::vector<model::Course>> GetCourseList() {
    return model::FindRecords<model::Course>(model::kCourseCollection, {}, {.sort = {{"date", 1}}});
}

}  // namespace kor::api
