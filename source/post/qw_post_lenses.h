// The lens images of the bokeh (the files in res/lenses), the post effect's noise image
// and the lens preview.
#pragma once

#include <vector>

#include "hostkit/base.h"
#include "post/qw_post_fx.h"

namespace hk {
class Bitmap;
class Container;
}  // namespace hk

constexpr hk::Int32 QW_LENS_SIZE = 50;
constexpr hk::Int32 QW_NOISE_SIZE = 64;
constexpr hk::UInt32 QW_NOISE_SEED = 10221;

// The file names of the usable lens images, the default lens first. Built once at
// registration; freed when the plug-in ends.
const std::vector<hk::String>& postLensList();
// Lists the images in `folder` that load (folders and unreadable files left out); a
// name containing "default" moves to the front (the last such name when several do).
void buildLensList(const hk::Filename& folder);
void freeLensList();
// The lens folder: the plug-in's res/lenses.
hk::Filename lensFolder();

// Fills the images record: the noise image once, the lens image for the chosen lens
// (white when the choice or its file is unusable); the same choice again reloads nothing.
void loadPostTextures(postFxImages& images, const hk::Container& bc);
// Frees both images of the record.
void freePostTextures(postFxImages& images);
// A new 50 x 50 picture of the chosen lens for the description; null when the choice is
// outside the list or its file does not load.
hk::Bitmap* lensPreview(const hk::Container& bc);
