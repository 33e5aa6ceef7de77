import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// Built in a copy of this folder inside the CMake build tree (see CMakeLists.txt),
// so dist/ and the dependency cache never land in the source tree.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  clearScreen: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    reportCompressedSize: false,
  },
})
