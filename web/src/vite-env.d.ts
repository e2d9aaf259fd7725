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
}
