/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_ERROR_REPORTING_DSN?: string;
  readonly VITE_BUILD_PLATFORM?: string;
  readonly VITE_TESSOR_PLATFORM_API?: string;
  readonly VITE_PELLORY_MCP_AUTHORIZATION?: string;
}
interface ImportMetaEnv {
  readonly VITE_TESSOR_PLATFORM_SITE?: string;
  readonly VITE_KORB_API?: string;
  readonly VITE_KORB_SITE?: string;
  readonly VITE_CONTEXT7_API_KEY?: string;
  readonly VITE_FAVICON_SERVICE?: string;
}

// The file-type icon theme's tables (vite-file-icons.ts): icon names by file name and by extension.
declare module 'virtual:file-icon-tables' {
  const tables: { names: Record<string, string>; extensions: Record<string, string> };
  export default tables;
}
