// Drawing I420 frames with WebGL: each plane is a single-channel texture with linear
// filtering, and the fragment shader converts to RGB with BT.601.
import { chromaRows, chromaWidth, type VideoFrame } from './frameParser';

const VERTEX = `
attribute vec2 position;
uniform float mirror;
varying vec2 uv;
void main() {
  float x = (position.x + 1.0) * 0.5;
  uv = vec2(mirror > 0.5 ? 1.0 - x : x, (1.0 - position.y) * 0.5);
  gl_Position = vec4(position, 0.0, 1.0);
}`;

const FRAGMENT = `
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying vec2 uv;
uniform sampler2D yPlane;
uniform sampler2D uPlane;
uniform sampler2D vPlane;
void main() {
  float y = texture2D(yPlane, uv).r;
  float u = texture2D(uPlane, uv).r - 0.5;
  float v = texture2D(vPlane, uv).r - 0.5;
  gl_FragColor = vec4(y + 1.402 * v, y - 0.344136 * u - 0.714136 * v, y + 1.772 * u, 1.0);
}`;

/** How much larger than the tile (in device pixels) the canvas may be, for a sharp picture. */
export const CANVAS_OVERSCALE = 2;

/**
 * The canvas size for a frame in a tile: the frame's size, scaled down keeping its aspect so
 * that it is at most twice the tile's size in device pixels, and never below 2 pixels a side.
 * A tile of no known size does not cap it.
 */
export function canvasSize(frameWidth: number, frameHeight: number, tileWidth: number, tileHeight: number) {
  let scale = 1;
  if (tileWidth > 0 && tileHeight > 0) scale = Math.min(1, (CANVAS_OVERSCALE * tileWidth) / frameWidth, (CANVAS_OVERSCALE * tileHeight) / frameHeight);
  return { width: Math.max(2, Math.round(frameWidth * scale)), height: Math.max(2, Math.round(frameHeight * scale)) };
}

/**
 * A plane's rows without their stride padding: the plane itself when its stride is its width,
 * otherwise its rows copied one by one into `scratch` (grown when too small).
 */
export function tightPlane(plane: Uint8Array, stride: number, width: number, rows: number, scratch: Uint8Array | null): Uint8Array {
  if (stride === width) return plane.subarray(0, width * rows);
  const out = scratch && scratch.length >= width * rows ? scratch.subarray(0, width * rows) : new Uint8Array(width * rows);
  for (let row = 0; row < rows; row++) out.set(plane.subarray(row * stride, row * stride + width), row * width);
  return out;
}

interface PlaneTexture {
  texture: WebGLTexture;
  width: number;
  height: number;
  scratch: Uint8Array | null;
}

/** The objects a renderer made on its context, all freed when it is disposed. */
interface GlObjects {
  program: WebGLProgram;
  buffer: WebGLBuffer | null;
}

export class I420Renderer {
  readonly #gl: WebGLRenderingContext;
  readonly #objects: GlObjects;
  readonly #planes: PlaneTexture[];
  readonly #mirror: WebGLUniformLocation | null;

  private constructor(gl: WebGLRenderingContext, program: WebGLProgram) {
    this.#gl = gl;
    gl.useProgram(program);
    const buffer = gl.createBuffer();
    this.#objects = { program, buffer };
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const position = gl.getAttribLocation(program, 'position');
    gl.enableVertexAttribArray(position);
    gl.vertexAttribPointer(position, 2, gl.FLOAT, false, 0, 0);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    this.#mirror = gl.getUniformLocation(program, 'mirror');
    this.#planes = ['yPlane', 'uPlane', 'vPlane'].map((name, unit) => {
      const texture = gl.createTexture()!;
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(gl.TEXTURE_2D, texture);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      gl.uniform1i(gl.getUniformLocation(program, name), unit);
      return { texture, width: 0, height: 0, scratch: null };
    });
  }

  /**
   * A renderer on the canvas, or the reason there is none (no WebGL, a lost context, or its
   * shaders failed). Whatever a failed attempt made is freed again.
   */
  static create(canvas: HTMLCanvasElement): I420Renderer | string {
    const gl = canvas.getContext('webgl', { antialias: false, alpha: false }) as WebGLRenderingContext | null;
    if (!gl) return 'WebGL is not available';
    if (gl.isContextLost()) return 'the WebGL context was lost';
    const shaders: WebGLShader[] = [];
    const compile = (type: number, source: string) => {
      const shader = gl.createShader(type)!;
      shaders.push(shader);
      gl.shaderSource(shader, source);
      gl.compileShader(shader);
      if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(shader) ?? 'shader compile failed');
      return shader;
    };
    const program = gl.createProgram()!;
    try {
      gl.attachShader(program, compile(gl.VERTEX_SHADER, VERTEX));
      gl.attachShader(program, compile(gl.FRAGMENT_SHADER, FRAGMENT));
      gl.linkProgram(program);
      if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(program) ?? 'program link failed');
    } catch (e) {
      gl.deleteProgram(program);
      return e instanceof Error ? e.message : String(e);
    } finally {
      // A linked program keeps its code; the shaders are not needed once it is linked or has failed.
      for (const shader of shaders) gl.deleteShader(shader);
    }
    return new I420Renderer(gl, program);
  }

  /** Draws the frame over the whole canvas, at the canvas's current size. */
  draw(frame: VideoFrame, mirror: boolean): void {
    const gl = this.#gl;
    const cw = chromaWidth(frame.width);
    const ch = chromaRows(frame.height);
    const planes: Array<[Uint8Array, number, number, number]> = [
      [frame.y, frame.yStride, frame.width, frame.height],
      [frame.u, frame.uStride, cw, ch],
      [frame.v, frame.vStride, cw, ch],
    ];
    planes.forEach(([data, stride, width, rows], unit) => {
      const plane = this.#planes[unit];
      const pixels = tightPlane(data, stride, width, rows, plane.scratch);
      if (stride !== width && pixels.buffer !== plane.scratch?.buffer) plane.scratch = new Uint8Array(pixels.buffer);
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(gl.TEXTURE_2D, plane.texture);
      if (plane.width === width && plane.height === rows) {
        gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, width, rows, gl.LUMINANCE, gl.UNSIGNED_BYTE, pixels);
      } else {
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE, width, rows, 0, gl.LUMINANCE, gl.UNSIGNED_BYTE, pixels);
        plane.width = width;
        plane.height = rows;
      }
    });
    gl.uniform1f(this.#mirror, mirror ? 1 : 0);
    gl.viewport(0, 0, gl.drawingBufferWidth, gl.drawingBufferHeight);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  }

  /**
   * Frees every object this renderer made and then gives up the context: a page keeps only a
   * few live contexts and loses the oldest when more are made, so a tile that is gone must not
   * hold one. Its canvas is not drawn on again (each mount gets a fresh canvas).
   */
  dispose(): void {
    const gl = this.#gl;
    for (const p of this.#planes) gl.deleteTexture(p.texture);
    gl.deleteBuffer(this.#objects.buffer);
    gl.deleteProgram(this.#objects.program);
    gl.getExtension('WEBGL_lose_context')?.loseContext();
  }
}
