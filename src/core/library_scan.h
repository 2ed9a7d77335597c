#pragma once

namespace ostrelle {}
