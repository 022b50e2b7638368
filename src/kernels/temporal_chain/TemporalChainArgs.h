#pragma once

namespace Vek::Kernels {

// How a fused run of weighted temporal adds ends: in a weighted layer, or in the float running
// sum, which carries no weight.
enum class ChainEnd : bool { Weighted, RunningSum };

// The shape of a chain kernel: its weighted layers (in the layer format) and how it ends; a
// chain that ends in the running sum reads one image more. A plain aggregate, so that tier
// code that reads it defines no function outside its tier.
struct TemporalChainShape {
    int weighted = 0;
    ChainEnd end = ChainEnd::Weighted;
};

} // namespace Vek::Kernels

// The argument lists of the chain entries and row operations, by number of images: one place
// for the declarations and the definitions of every tier.

#define VEK_CHAIN_IMAGES_1 const IP::ImageRef &in0
#define VEK_CHAIN_IMAGES_2 VEK_CHAIN_IMAGES_1, const IP::ImageRef &in1
#define VEK_CHAIN_IMAGES_3 VEK_CHAIN_IMAGES_2, const IP::ImageRef &in2
#define VEK_CHAIN_IMAGES_4 VEK_CHAIN_IMAGES_3, const IP::ImageRef &in3
#define VEK_CHAIN_IMAGES_5 VEK_CHAIN_IMAGES_4, const IP::ImageRef &in4
#define VEK_CHAIN_IMAGES_6 VEK_CHAIN_IMAGES_5, const IP::ImageRef &in5
#define VEK_CHAIN_CURSORS_2 RowCursor &in0, RowCursor &in1
#define VEK_CHAIN_CURSORS_3 VEK_CHAIN_CURSORS_2, RowCursor &in2
#define VEK_CHAIN_CURSORS_4 VEK_CHAIN_CURSORS_3, RowCursor &in3
#define VEK_CHAIN_CURSORS_5 VEK_CHAIN_CURSORS_4, RowCursor &in4
#define VEK_CHAIN_CURSORS_6 VEK_CHAIN_CURSORS_5, RowCursor &in5
#define VEK_CHAIN_SPANS_2 const RowSpan &in0, const RowSpan &in1
#define VEK_CHAIN_SPANS_3 VEK_CHAIN_SPANS_2, const RowSpan &in2
#define VEK_CHAIN_SPANS_4 VEK_CHAIN_SPANS_3, const RowSpan &in3
#define VEK_CHAIN_SPANS_5 VEK_CHAIN_SPANS_4, const RowSpan &in4
#define VEK_CHAIN_SPANS_6 VEK_CHAIN_SPANS_5, const RowSpan &in5
#define VEK_CHAIN_WEIGHTS_2 float w0, float w1
#define VEK_CHAIN_WEIGHTS_3 VEK_CHAIN_WEIGHTS_2, float w2
#define VEK_CHAIN_WEIGHTS_4 VEK_CHAIN_WEIGHTS_3, float w3
#define VEK_CHAIN_WEIGHTS_5 VEK_CHAIN_WEIGHTS_4, float w4

// One chain of `inputs` images and `weighted` weights: the entry, the row operation, the
// whole group and the bounded group, with the names the family gives them.
#define VEK_CHAIN_DECLARE(KERNEL, ROW, GROUP, SPAN, inputs, weighted)                                                 \
    bool KERNEL(const IP::ImageRef &out, VEK_CHAIN_IMAGES_##inputs, const IP::Rect &band, Image::Progress &progress,  \
                void *context, VEK_CHAIN_WEIGHTS_##weighted);                                                          \
    void ROW(const IP::Rect &band, std::int32_t y, const float *weights, RowCursor &out, VEK_CHAIN_CURSORS_##inputs); \
    void GROUP(const float *weights, RowCursor &out, VEK_CHAIN_CURSORS_##inputs);                                     \
    void SPAN(const float *weights, const RowSpan &out, VEK_CHAIN_SPANS_##inputs);

