#pragma once

// GLSL programs of the OpenGL driver and the draw that every GL pass shares. A program text
// is a fragment shader whose "//var" comment lines name its samplers, its parameters (in
// the order the run's arguments fill them), its texture-coordinate varyings and its colour
// output; a pass-through vertex shader is generated from the varyings when none is given.

#include <array>
#include <string>
#include <vector>

#include "gpu/gl/GLMemory.h"

namespace Vek::GL {

// The most samplers and parameters a program holds.
inline constexpr int kMaxSamplers = 32;
inline constexpr int kMaxParameters = 32;

class Program {
public:
    virtual ~Program() = default;
};

namespace SL {

class Program : public Vek::GL::Program {
public:
    Program();
    ~Program() override;
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // Compiles and links; vertex may be null. Throws "GLSL compile error" or "GL error".
    void build(const GLDriverContext &c, const char *fragment, const char *vertex);
    void destroy() noexcept;

    static std::string versionedText(const std::string &text, int version);
    static std::string vertexShaderText(const std::string &fragment, int version);
    static std::vector<std::string> varyingNames(const std::string &text);
    static std::string outputName(const std::string &text);
    // The shading-language version a context's texts are compiled for; 0 leaves them as
    // they are (a context below 1.20 or the fixed-function path).
    static int chooseVersion(const GLDriverContext &c);

    std::int32_t samplerMask = -1;
    GLenum minFilter = GL_NEAREST, magFilter = GL_NEAREST;
    GLenum blendSource = 0, blendDestination = 0;
    std::array<GLenum, kMaxSamplers> units{};
    std::array<GLint, kMaxSamplers> samplerLocations{};
    std::array<GLint, kMaxParameters> parameterLocations{};
    std::array<GLint, kMaxSamplers> attributes{};
    GLint viewportScale = -1;
    GLuint program = 0, fragmentShader = 0, vertexShader = 0;
    bool created = false;
    int samplers = 0, parameters = 0;

private:
    void compile(GLuint shader, const std::string &text);
    void locate(const std::string &text);
};

} // namespace SL

// The pass-through text of the built-in copy program.
extern const char *const kPassThroughText;

// The built-in program under key, built from text the first time; a failed build stays
// recorded: every later use throws "Previous OpenGL build failure" until Driver::flush.
SL::Program *builtInProgram(Vek::GPGPU::Host *host, GLDriverContext &c, const std::string &key,
                            const std::string &text);
// Draws the source into the output over the area with the channels picked by mapping and
// multiplied by scale.
void swizzlePass(Vek::GPGPU::Host *host, GLDriverContext &c, const Vek::IP::Rect &area, GLMemory &output,
                 GLMemory &source, const std::array<int, 4> &mapping, double scale);
// Uses the program and sets its sampler units.
void useProgram(const SL::Program &p);

void draw(Vek::GPGPU::Host *host, GLDriverContext &c, SL::Program *program, const Vek::IP::Rect &area, GLMemory &output,
          GLMemory *mesh, GLMemory *const *inputs, int inputCount, const GLenum *units, const GLint *attributes);
// The filter test's quad: a 16 x 16 square sampling texels (0,0) to (2,0) of a rectangle
// texture on unit 0 with linear filtering.
void drawTestQuad(GLDriverContext &c, GLuint texture);

// Driver slots 24 to 30.
void *buildProgram(Vek::GPGPU::Host *host, void *context, const char *text, const char *secondText, const char *options,
                   const Vek::IP::KernelArgument *arguments);
void *buildVariant(Vek::GPGPU::Host *host, void *context, const char *text, const char *secondText, const char *options,
                   const Vek::IP::KernelArgument *arguments);
void freeProgram(Vek::GPGPU::Host *host, void *context, void *program);
int runProgram(Vek::GPGPU::Host *host, void *context, void *program, const Vek::IP::Rect &output, void *outputMemory,
               void *const *inputs, int inputCount, const Vek::IP::KernelArgument *arguments, void *work);
int runVariant(Vek::GPGPU::Host *host, void *context, void *program, const Vek::IP::Rect &output, void *outputMemory,
               void *mesh, void *const *inputs, int inputCount, const Vek::IP::KernelArgument *arguments, void *work);

} // namespace Vek::GL
